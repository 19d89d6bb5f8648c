#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace libkavro {

// The library's lock rule: no library lock is held while application code runs (a callback, a listener, an
// update) or while a thread waits for another (a join, a wait on another thread's work). Deliver after unlocking,
// join after unlocking.
//
// Checked, not only read: every library mutex is a `LibraryMutex` or a `LibraryRecursiveMutex`, which count (per
// thread) the library locks the thread holds, and the library's deliveries, `OwnedThread`'s join and its waits
// call `checkNoLibraryLockHeld`, which ends the process naming the place when the count is not zero. A wait on a
// `LibraryCondition` checks that its own lock is the only one held. A recursive lock counts once per level taken.
//
// One layout in every build: the count is kept in every build of the library and of its users (a thread-local
// increment), whatever the includer defines; only whether a broken rule ends the process differs. The library's
// unoptimised builds (debug and the sanitizer variants) check from the start, its optimised ones do not;
// `lock_rule::setChecked` switches it at run time.
//
// A lock that must stay held across such a point is built with `LibraryMutex::exempt(reason)`: it is not counted,
// and the reason stands where it is declared.
//
// Thread-safety: the count is thread-local; a `LibraryMutex` is as safe as `std::mutex`, a
// `LibraryRecursiveMutex` as `std::recursive_mutex`.

// Ends the process with `where` in the message when the calling thread holds a counted library lock and the rule
// is checked.
void checkNoLibraryLockHeld(const char* where) noexcept;

namespace lock_rule {
// Counted library locks the calling thread holds.
int heldByThisThread() noexcept;
void noteLocked() noexcept;
void noteUnlocked() noexcept;
// Whether a broken rule ends the process.
bool checked() noexcept;
void setChecked(bool on) noexcept;
} // namespace lock_rule

// Why a lock is not counted: it must stay held across a delivery, a join or a wait.
struct LockExemption {
    const char* reason;
};

// A standard mutex that counts itself in the calling thread's held locks while held (unless exempt).
template <typename Standard>
class CountedMutex {
public:
    CountedMutex() = default;
    CountedMutex(const CountedMutex&) = delete;
    CountedMutex& operator=(const CountedMutex&) = delete;

    using Exempt = LockExemption;
    // A lock the rule does not count; `reason` says why it must stay held across a delivery, a join or a wait.
    static constexpr Exempt exempt(const char* reason) { return Exempt{reason}; }
    explicit CountedMutex(Exempt) : _counted(false) {}

    void lock() {
        _mutex.lock();
        if (_counted) lock_rule::noteLocked();
    }
    bool try_lock() {
        if (!_mutex.try_lock()) return false;
        if (_counted) lock_rule::noteLocked();
        return true;
    }
    void unlock() {
        if (_counted) lock_rule::noteUnlocked();
        _mutex.unlock();
    }

private:
    friend class LibraryCondition;

    Standard _mutex;
    bool _counted = true;
};

class LibraryMutex : public CountedMutex<std::mutex> {
public:
    using CountedMutex::CountedMutex;
};

// A `LibraryMutex` its holder may take again; each level taken counts.
class LibraryRecursiveMutex : public CountedMutex<std::recursive_mutex> {
public:
    using CountedMutex::CountedMutex;
};

// A condition variable over a `LibraryMutex`, with the standard's waits. Each wait checks the rule first: the
// lock it waits with may be held, no other.
class LibraryCondition {
private:
    // Runs `wait` on the standard mutex inside `lock`, which stays owned by `lock` throughout.
    template <typename Wait>
    static auto _waitWith(std::unique_lock<LibraryMutex>& lock, Wait&& wait) {
        LibraryMutex& mutex = *lock.mutex();
        if (mutex._counted) lock_rule::noteUnlocked(); // the wait releases it; while blocked it is not held
        checkNoLibraryLockHeld("a wait on a condition");
        struct Relock {
            LibraryMutex& mutex;
            std::unique_lock<std::mutex> inner;
            ~Relock() {
                inner.release();
                if (mutex._counted) lock_rule::noteLocked();
            }
        } relock{mutex, std::unique_lock<std::mutex>(mutex._mutex, std::adopt_lock)};
        return wait(relock.inner);
    }

public:
    void notify_one() noexcept { _condition.notify_one(); }
    void notify_all() noexcept { _condition.notify_all(); }

    void wait(std::unique_lock<LibraryMutex>& lock) {
        _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) { _condition.wait(inner); });
    }
    template <typename Predicate>
    void wait(std::unique_lock<LibraryMutex>& lock, Predicate predicate) {
        _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) { _condition.wait(inner, std::move(predicate)); });
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(std::unique_lock<LibraryMutex>& lock, const std::chrono::duration<Rep, Period>& time) {
        return _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) { return _condition.wait_for(inner, time); });
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(std::unique_lock<LibraryMutex>& lock, const std::chrono::duration<Rep, Period>& time,
                  Predicate predicate) {
        return _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) {
            return _condition.wait_for(inner, time, std::move(predicate));
        });
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(std::unique_lock<LibraryMutex>& lock,
                              const std::chrono::time_point<Clock, Duration>& time) {
        return _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) { return _condition.wait_until(inner, time); });
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(std::unique_lock<LibraryMutex>& lock, const std::chrono::time_point<Clock, Duration>& time,
                    Predicate predicate) {
        return _waitWith(lock, [&](std::unique_lock<std::mutex>& inner) {
            return _condition.wait_until(inner, time, std::move(predicate));
        });
    }

private:
    std::condition_variable _condition;
};

} // namespace libkavro
