/*
 * Implements mutexes, events and semaphores as `Waitable` objects that share one kernel lock and
 * one condition variable. A wait asks its objects in turn whether they are signalled for the
 * calling thread and takes the first that is under the same hold of the lock, so no other thread
 * gets in between. Calls that may satisfy a wait change the object under the lock, let go of it
 * and wake all waiters, which then look again at their own objects. Each thread also lists the
 * mutexes it owns, so that its end can pass them on.
 */
#include "platform/Synch.h"

#include "platform/Kernel.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using winplatform::kernel;
using winplatform::Waitable;

class MutexObject;

// The mutexes the calling thread owns; when the thread ends, each is abandoned: its next waiter owns it and is told.
// Touched by its own thread only, under the kernel lock.
struct OwnedMutexes {
    // Weak, so owning a mutex does not keep the object alive; entries may have expired, and both
    // walks over the list check for that.
    std::vector<std::weak_ptr<MutexObject>> held;
    ~OwnedMutexes();
};
thread_local OwnedMutexes tOwned;

class MutexObject final : public Waitable, public std::enable_shared_from_this<MutexObject> {
public:
    bool signalledFor(std::thread::id waiter) const override { return _count == 0 || _owner == waiter; }

    DWORD take(std::thread::id waiter) override {
        // Only the outermost take records the owner and lists the mutex: taken three times, it has
        // a `_count` of 3 but one entry in `held`.
        if (_count++ == 0) {
            _owner = waiter;
            tOwned.held.push_back(weak_from_this());
        }
        // Told once: the take that reports the abandonment clears the flag.
        if (_abandoned) {
            _abandoned = false;
            return WAIT_ABANDONED_0;
        }
        return WAIT_OBJECT_0;
    }

    // Kernel lock held.
    bool release(std::thread::id caller) {
        if (_count == 0 || _owner != caller) {
            return false;
        }
        // After two takes the first release only brings `_count` from 2 to 1. At 0 the entry must
        // leave `held`, or this thread's end would abandon a mutex that another thread may own by
        // then.
        if (--_count == 0) {
            _owner = {};
            std::erase_if(tOwned.held, [this](const std::weak_ptr<MutexObject>& held) {
                const auto mutex = held.lock();
                return !mutex || mutex.get() == this;
            });
        }
        return true;
    }

    // The owner thread ends holding it; kernel lock held.
    void abandon() {
        _count = 0;
        _owner = {};
        _abandoned = true;
    }

private:
    std::thread::id _owner;
    unsigned _count = 0;
    bool _abandoned = false;
};

OwnedMutexes::~OwnedMutexes() {
    auto& k = kernel();
    {
        std::lock_guard lock(k.lock);
        for (const auto& weak : held) {
            if (const auto mutex = weak.lock()) {
                mutex->abandon();
            }
        }
        held.clear();
    }
    // Without this, a thread in an INFINITE wait could sleep on although the mutex has become
    // free.
    k.changed.notify_all();
}

class EventObject final : public Waitable {
public:
    EventObject(bool manualReset, bool signalled) : _manualReset(manualReset), _signalled(signalled) {}

    bool signalledFor(std::thread::id) const override { return _signalled; }
    DWORD take(std::thread::id) override {
        // SetEvent wakes every waiter, but with auto-reset the first to get the lock clears the
        // state and the others wait again.
        if (!_manualReset) {
            _signalled = false;
        }
        return WAIT_OBJECT_0;
    }
    // Kernel lock held.
    void set(bool signalled) { _signalled = signalled; }

private:
    const bool _manualReset;
    bool _signalled;
};

class SemaphoreObject final : public Waitable {
public:
    SemaphoreObject(LONG count, LONG maximum) : _count(count), _maximum(maximum) {}

    bool signalledFor(std::thread::id) const override { return _count > 0; }
    DWORD take(std::thread::id) override {
        --_count;
        return WAIT_OBJECT_0;
    }
    // Kernel lock held; the count before, or none when `release` would pass the maximum.
    std::optional<LONG> release(LONG release) {
        // Compares with the room left, since adding first could overflow LONG. With a maximum of 5
        // and a count of 3, releasing 2 succeeds and returns 3; releasing 3 is refused.
        if (release > _maximum - _count) {
            return std::nullopt;
        }
        const LONG previous = _count;
        _count += release;
        return previous;
    }

private:
    LONG _count;
    const LONG _maximum;
};

HANDLE failWith(DWORD error) {
    SetLastError(error);
    return nullptr;
}

} // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (name != nullptr) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    auto mutex = std::make_shared<MutexObject>();
    // Taken before a handle exists, so no other thread can be first. The object must already be
    // held by a shared_ptr, as `take` calls weak_from_this.
    if (initialOwner) {
        std::lock_guard lock(kernel().lock);
        mutex->take(std::this_thread::get_id());
    }
    return winplatform::addHandle(std::move(mutex));
}

BOOL ReleaseMutex(HANDLE handle) {
    const auto mutex = winplatform::objectAs<MutexObject>(handle);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& k = kernel();
    {
        std::lock_guard lock(k.lock);
        if (!mutex->release(std::this_thread::get_id())) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
    }
    k.changed.notify_all();
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name != nullptr) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    return winplatform::addHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

namespace {

BOOL setEventState(HANDLE handle, bool signalled) {
    const auto event = winplatform::objectAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& k = kernel();
    {
        std::lock_guard lock(k.lock);
        event->set(signalled);
    }
    if (signalled) {
        k.changed.notify_all();
    }
    return TRUE;
}

} // namespace

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (name != nullptr) {
        return failWith(ERROR_NOT_SUPPORTED);
    }
    // Establishes 0 <= `_count` <= `_maximum`, on which the subtraction in
    // SemaphoreObject::release relies.
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    return winplatform::addHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount) {
    const auto semaphore = winplatform::objectAs<SemaphoreObject>(handle);
    if (!semaphore) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A negative count would pass the room check in `release` and lower the semaphore.
    if (releaseCount < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& k = kernel();
    std::optional<LONG> previous;
    {
        std::lock_guard lock(k.lock);
        previous = semaphore->release(releaseCount);
    }
    if (!previous) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount != nullptr) {
        *previousCount = *previous;
    }
    k.changed.notify_all();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // The limit of 64 keeps the results apart: indices end at 63, so taken objects give 0 to 0x3F
    // and abandoned mutexes 0x80 to 0xBF, all below WAIT_TIMEOUT.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These references keep the objects alive throughout the wait. All handles are resolved before
    // anything is taken, so a bad one fails the call without changing any object.
    std::vector<std::shared_ptr<Waitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = winplatform::objectAs<Waitable>(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const auto self = std::this_thread::get_id();
    auto& k = kernel();
    std::unique_lock lock(k.lock);
    for (;;) {
        // Looks at the objects before the deadline, so a time-out of 0 can still take one. An
        // abandoned mutex at index 2 gives 0x82.
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->signalledFor(self)) {
                return objects[i]->take(self) + i;
            }
        }
        if (milliseconds == INFINITE) {
            k.changed.wait(lock);
        } else if (Clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        } else {
            // The deadline is fixed, so wake-ups meant for other objects do not lengthen the wait.
            k.changed.wait_until(lock, deadline);
        }
    }
}
