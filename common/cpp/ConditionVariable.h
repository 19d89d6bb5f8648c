#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// A flag that threads wait for: `notify` sets it and wakes every waiter, `reset` clears it. Once set it stays set
// until reset, so a notify that comes before the wait is not lost. Any thread may call any operation.
class ConditionVariable {
public:
    // Blocks until the flag is set; leaves it set.
    void wait();
    // Blocks until the flag is set or `milliseconds` have passed on a steady clock; returns the flag.
    bool wait_for(long long milliseconds);
    void reset();
    void notify();

private:
    std::atomic<bool> flag{false};
    std::mutex mutex; // guards the changes of `flag` against the waits; a leaf lock
    std::condition_variable condition;
};
