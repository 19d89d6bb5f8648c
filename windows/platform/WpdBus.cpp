// The stand-in's process-wide Portable Devices state: the devices on the bus, the thread that delivers events, and
// what tests script and read.
#include "platform/WpdDriver.h"

#include "foundation/OwnedThread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace winplatform {

namespace {

// The thread on which every device's events reach their callbacks, in the order they were posted. Its queue is
// bounded as the platform's event delivery is: past `kWpdEventQueueLimit` waiting events a camera's event is dropped
// (the camera's own queue would overflow the same way when the host does not read), a device's removal never.
class EventThread {
public:
    static EventThread& instance() {
        static EventThread thread;
        return thread;
    }

    void post(ComPtr<IPortableDeviceEventCallback> callback, ComPtr<IPortableDeviceValues> values, bool droppable) {
        {
            std::lock_guard lock(_mutex);
            if (droppable && _queue.size() >= kWpdEventQueueLimit) {
                ++_dropped;
                return;
            }
            _queue.emplace_back(std::move(callback), std::move(values));
        }
        _changed.notify_one();
    }

    ~EventThread() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_one();
        _thread.release();
    }

    std::size_t dropped() {
        std::lock_guard lock(_mutex);
        return _dropped;
    }

private:
    EventThread() : _thread("WPD event thread", [this] { _run(); }) {}

    void _run() {
        std::unique_lock lock(_mutex);
        while (true) {
            _changed.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_stopping) return;
            auto [callback, values] = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            callback->OnEvent(values.get());
            callback = {};
            values = {};
            lock.lock();
        }
    }

    std::mutex _mutex; // guards the three members below; a leaf
    std::condition_variable _changed;
    std::deque<std::pair<ComPtr<IPortableDeviceEventCallback>, ComPtr<IPortableDeviceValues>>> _queue;
    std::size_t _dropped = 0;
    bool _stopping = false;
    libkavro::OwnedThread _thread; // last: started when the rest exists, joined by the destructor
};

struct Testing {
    std::mutex mutex; // guards every member below; a leaf
    std::deque<WpdFault> faults;
    std::vector<WpdCommandRecord> commands;
    unsigned recordings = 0; // the tests' WpdCommandRecordings alive; none in a program, whose record would grow
};
Testing& testing() {
    static Testing state;
    return state;
}

} // namespace

void postWpdEvent(ComPtr<IPortableDeviceEventCallback> callback, ComPtr<IPortableDeviceValues> values, bool droppable) {
    EventThread::instance().post(std::move(callback), std::move(values), droppable);
}

std::size_t wpdEventsDropped() { return EventThread::instance().dropped(); }

std::optional<WpdFault> takeWpdFault(DWORD command) {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
        const bool opens = it->kind == WpdFault::Kind::ACCESS_DENIED;
        if (opens != (command == 0) || (!opens && it->command != 0 && it->command != command)) continue;
        WpdFault fault = *it;
        if (--it->times == 0) state.faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

void addWpdFault(WpdFault fault) {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    state.faults.push_back(fault);
}

void clearWpdFaultList() {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    state.faults.clear();
}

std::vector<WpdCommandRecord> takeWpdCommandRecords() {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    return std::exchange(state.commands, {});
}

bool wpdCommandsRecorded() {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    return state.recordings > 0;
}

void recordWpdCommand(WpdCommandRecord record) {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    if (state.recordings > 0) state.commands.push_back(std::move(record));
}

void startWpdCommandRecord() {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    ++state.recordings;
}

void endWpdCommandRecord() {
    auto& state = testing();
    std::lock_guard lock(state.mutex);
    if (--state.recordings == 0) state.commands = {};
}

// ---- WpdBus

WpdBus::WpdBus(std::filesystem::path folder)
    : _watcher(
          std::move(folder),
          [this](const std::shared_ptr<PtpHostDevice>& host) {
              if (!host->description().ptp) return;
              auto driver = std::make_shared<WpdDriver>(host);
              host->setObserver(driver);
              std::lock_guard lock(_mutex);
              _drivers.push_back(std::move(driver));
          },
          [this](const std::shared_ptr<PtpHostDevice>& host) {
              std::shared_ptr<WpdDriver> gone;
              std::lock_guard lock(_mutex);
              const auto found = std::find_if(_drivers.begin(), _drivers.end(),
                                              [&](const auto& driver) { return driver->host() == host; });
              if (found == _drivers.end()) return;
              gone = std::move(*found);
              _drivers.erase(found);
          }) {
    _watcher.start(true);
}

WpdBus::~WpdBus() { _watcher.closeDevices(); }

std::shared_ptr<WpdBus> WpdBus::current() {
    struct Current {
        std::mutex mutex; // guards `bus`; a leaf
        std::shared_ptr<WpdBus> bus;
    };
    // Statics end in the reverse order of their making: the event thread, made first, outlives the bus, whose
    // devices' readers post to it until the bus has stopped them.
    EventThread::instance();
    static Current current;
    const char* variable = std::getenv(simcam::bus::BusFolderVariable);
    const std::filesystem::path folder = variable ? variable : "";
    std::shared_ptr<WpdBus> replaced; // released outside the lock
    std::lock_guard lock(current.mutex);
    if (!current.bus || current.bus->folder() != folder) {
        replaced = std::move(current.bus);
        current.bus = std::make_shared<WpdBus>(folder);
    }
    return current.bus;
}

std::vector<std::shared_ptr<WpdDriver>> WpdBus::drivers() const {
    std::vector<std::shared_ptr<WpdDriver>> present;
    {
        std::lock_guard lock(_mutex);
        present = _drivers;
    }
    std::erase_if(present, [](const auto& driver) { return !driver->present(); });
    return present;
}

std::shared_ptr<WpdDriver> WpdBus::find(std::u16string_view id) const {
    for (const auto& driver : drivers()) {
        if (driver->id() == id) return driver;
    }
    return nullptr;
}

} // namespace winplatform
