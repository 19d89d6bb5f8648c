#pragma once

#include "foundation/Events.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro_test {

// An event listener that keeps every event with the thread it arrived on, and lets a test wait for a count.
// `onEach`, when set before use, runs inside `onEvent` (after the event is kept) and may throw.
class EventRecorder : public libkavro::EventListener {
public:
    struct Received {
        libkavro::Event event;
        std::thread::id thread;
    };

    void onEvent(const libkavro::Event& event) override {
        {
            std::lock_guard lock(_mutex);
            _received.push_back({event, std::this_thread::get_id()});
        }
        _changed.notify_all();
        if (onEach) onEach(event);
    }

    bool waitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _received.size() >= count; });
    }

    std::vector<Received> received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

    std::vector<libkavro::EventType> types() const {
        std::lock_guard lock(_mutex);
        std::vector<libkavro::EventType> types;
        for (const auto& entry : _received) types.push_back(entry.event.type);
        return types;
    }

    std::function<void(const libkavro::Event&)> onEach;

private:
    mutable std::mutex _mutex; // guards `_received`; a leaf lock
    std::condition_variable _changed;
    std::vector<Received> _received;
};

} // namespace kavro_test
