#pragma once

// The stand-in's own kernel: the handle table, the one lock over every waitable object's state, and the completion
// of overlapped operations. Used by the stand-in's sources only; the shell sees the platform's functions.

#include "platform/WinTypes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct OVERLAPPED;

namespace winplatform {

// One object a HANDLE names. close() runs once, when CloseHandle removes the handle; holders of the object (a thread
// in the middle of a wait) keep it alive past that.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual void close() {}
};

// An object a wait can be satisfied by. Both calls run with the kernel lock held.
class Waitable : public KernelObject {
public:
    virtual bool signalledFor(std::thread::id waiter) const = 0;
    // Takes the signal for `waiter` (a mutex becomes its, an auto-reset event resets, a semaphore counts down);
    // WAIT_OBJECT_0, or WAIT_ABANDONED_0 for a mutex whose last owner ended holding it.
    virtual DWORD take(std::thread::id waiter) = 0;
};

// The state of every waitable object and every overlapped result is guarded by `lock`; each change notifies
// `changed`, which every wait watches. Taken after any lock of a pipe end; a leaf otherwise.
struct Kernel {
    std::mutex lock;
    std::condition_variable changed;
};
Kernel& kernel();

HANDLE addHandle(std::shared_ptr<KernelObject> object);
// The object `handle` names; null for one that names nothing (never made, or closed).
std::shared_ptr<KernelObject> objectOf(HANDLE handle);
template <class T>
std::shared_ptr<T> objectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(objectOf(handle));
}
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

// OVERLAPPED::Internal of an operation under way.
inline constexpr ULONG_PTR kPending = 0x103;

// Marks `overlapped` pending (its result unread until completion) and resets its event, as an operation's start does.
void startOverlapped(OVERLAPPED* overlapped);
// Stores the result of an operation in `overlapped` (error 0: success) and sets its event, in one step under the
// kernel lock; `overlapped` belongs to its caller again from then on.
void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

} // namespace winplatform
