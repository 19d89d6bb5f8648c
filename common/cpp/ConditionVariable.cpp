/*
 * Pairs a flag with a condition variable under one mutex.
 */
#include "ConditionVariable.h"

#include <chrono>

void ConditionVariable::wait() {
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return flag.load(); });
}

bool ConditionVariable::wait_for(long long milliseconds) {
    std::unique_lock lock(mutex);
    return condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return flag.load(); });
}

void ConditionVariable::reset() {
    std::lock_guard lock(mutex);
    flag = false;
}

void ConditionVariable::notify() {
    {
        // Without the lock, the flag could change between a waiter's check and its sleep, and the
        // wake-up would be lost.
        std::lock_guard lock(mutex);
        flag = true;
    }
    condition.notify_all();
}
