#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavro_test {

// A result callback that keeps every answer with the thread it came on, so a test can wait for the first and
// check that there was exactly one.
class ResultWaiter : public libkavro::ResultCallback {
public:
    void onResult(const libkavro::Result& result) override {
        {
            std::lock_guard lock(_mutex);
            _results.push_back(result);
            _threads.push_back(std::this_thread::get_id());
        }
        _changed.notify_all();
    }

    // The first answer, or empty when none came within `limit`.
    std::optional<libkavro::Result> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, limit, [&] { return !_results.empty(); })) return std::nullopt;
        return _results.front();
    }

    // True when `count` answers came within `limit`.
    bool waitForCount(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _results.size() >= count; });
    }

    size_t count() const {
        std::lock_guard lock(_mutex);
        return _results.size();
    }

    std::thread::id firstThread() const {
        std::lock_guard lock(_mutex);
        return _threads.empty() ? std::thread::id() : _threads.front();
    }

private:
    mutable std::mutex _mutex; // guards the two lists; a leaf lock
    std::condition_variable _changed;
    std::vector<libkavro::Result> _results;
    std::vector<std::thread::id> _threads;
};

} // namespace kavro_test
