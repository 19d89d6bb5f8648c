#pragma once

#include "connection/Dependencies.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace kavro_test {

// A clock that moves only when the test moves it, for the keep-alive worker: `install` puts it into a `Timing`
// with short real pauses. Each pause of the worker is counted, so a test that moved the clock can wait until the
// worker has made one whole pass at the new time (`waitForPass`) before it judges what the worker did.
//
// Threads: any; `_mutex` guards the time and the count of pauses.
class FakeTime : public std::enable_shared_from_this<FakeTime> {
public:
    using Clock = libkavro::Timing::Clock;

    // Starts an hour past the clock's epoch, so that "never" (the epoch) lies far behind.
    FakeTime() = default;

    // Makes `timing` read this clock and pause for a millisecond of real time between passes.
    void install(libkavro::Timing& timing) {
        std::weak_ptr<FakeTime> weak = shared_from_this();
        timing.now = [weak] {
            const auto time = weak.lock();
            return time ? time->now() : Clock::time_point{};
        };
        timing.pause = [weak](std::chrono::milliseconds) {
            if (const auto time = weak.lock()) time->_paused();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }

    Clock::time_point now() const {
        std::lock_guard lock(_mutex);
        return _now;
    }
    void advance(Clock::duration step) {
        std::lock_guard lock(_mutex);
        _now += step;
    }
    // True once the worker has paused twice more: the pass under way ended, and a whole pass read the clock as
    // it is now.
    bool waitForPass(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        const uint64_t target = _pauses + 2;
        return _pausedCondition.wait_for(lock, limit, [&] { return _pauses >= target; });
    }
    // Moves the clock by `step` and waits for a whole pass at the new time.
    bool advanceAndPass(Clock::duration step) {
        advance(step);
        return waitForPass();
    }

private:
    void _paused() {
        {
            std::lock_guard lock(_mutex);
            ++_pauses;
        }
        _pausedCondition.notify_all();
    }

    mutable std::mutex _mutex; // guards `_now` and `_pauses`; a leaf lock
    std::condition_variable _pausedCondition;
    Clock::time_point _now = Clock::time_point{} + std::chrono::hours(1);
    uint64_t _pauses = 0;
};

} // namespace kavro_test
