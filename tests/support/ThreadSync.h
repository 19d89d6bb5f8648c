#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {

// How long a test waits for something that should happen at once before it calls it a failure.
inline constexpr std::chrono::seconds WaitLimit{20};

// True once `condition` holds, within `limit`; for a state another thread reaches and keeps (never a passing one).
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = WaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `body(thread index)` on `threadCount` threads that start at the same moment; returns when all have ended.
inline void runTogether(int threadCount, const std::function<void(int thread)>& body) {
    std::latch start(threadCount);
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    }
}

// A flag that threads wait for; once opened it stays open.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
    void open() {
        std::lock_guard lock(_mutex);
        _opened = true;
        _condition.notify_all();
    }

    // True when the gate opened within `limit`.
    bool wait(std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _condition.wait_for(lock, limit, [this] { return _opened; });
    }

    bool isOpen() const {
        std::lock_guard lock(_mutex);
        return _opened;
    }

private:
    mutable std::mutex _mutex; // guards `_opened`; a leaf lock
    std::condition_variable _condition;
    bool _opened = false;
};

// The events of a test, in the order they happened, from any thread.
class Journal {
public:
    void add(std::string entry) {
        {
            std::lock_guard lock(_mutex);
            _entries.push_back(std::move(entry));
        }
        _condition.notify_all();
    }

    std::vector<std::string> get() const {
        std::lock_guard lock(_mutex);
        return _entries;
    }

    size_t count(const std::string& entry) const {
        std::lock_guard lock(_mutex);
        return std::count(_entries.begin(), _entries.end(), entry);
    }

    // True when `entry` was added within `limit`.
    bool waitFor(const std::string& entry, std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _condition.wait_for(
            lock, limit, [&] { return std::find(_entries.begin(), _entries.end(), entry) != _entries.end(); });
    }

    // True when `entry` had been added `times` times within `limit`.
    bool waitForCount(const std::string& entry, size_t times, std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _condition.wait_for(lock, limit, [&] {
            return static_cast<size_t>(std::count(_entries.begin(), _entries.end(), entry)) >= times;
        });
    }

    // True when the journal held `size` entries within `limit`.
    bool waitForSize(size_t size, std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _condition.wait_for(lock, limit, [&] { return _entries.size() >= size; });
    }

private:
    mutable std::mutex _mutex; // guards `_entries`; a leaf lock
    std::condition_variable _condition;
    std::vector<std::string> _entries;
};

} // namespace kavro_test
