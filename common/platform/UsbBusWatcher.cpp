#include "platform/UsbBusWatcher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

using simcam::bus::BusClient;

namespace {

// The folder's changes as the kernel reports them: one inotify watch for entries made or moved in (a socket appears
// by a link to its name). Without a watch (no folder yet, or the kernel gave no descriptor) nobody is told.
class FolderChanges {
public:
    FolderChanges() : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderChanges() {
        if (_fd >= 0) ::close(_fd);
    }
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // Watches the folder unless it is watched already; whether it is now.
    bool watch(const std::filesystem::path& folder) {
        if (!_watching && _fd >= 0 && !folder.empty()) {
            _watching = ::inotify_add_watch(_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
        }
        return _watching;
    }
    // The descriptor to wait on; -1 (which poll passes over) while nothing is watched.
    int descriptor() const { return _watching ? _fd : -1; }
    // Takes every report; a watch the kernel ended (the folder removed or moved away) is made again by `watch`.
    void drain() {
        if (_fd < 0) return;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t count = ::read(_fd, buffer.data(), buffer.size());
            if (count <= 0) return;
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(count);) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                if (event.mask & IN_IGNORED) _watching = false;
                at += sizeof event + event.len;
            }
        }
    }

private:
    const int _fd;
    bool _watching = false;
};

} // namespace

UsbBusWatcher::Wake::Wake() : signal(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

UsbBusWatcher::Wake::~Wake() {
    if (signal >= 0) ::close(signal);
}

void UsbBusWatcher::Wake::raise(bool Wake::*flag) {
    {
        std::lock_guard lock(mutex);
        this->*flag = true;
    }
    changed.notify_all();
    if (signal >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(signal, &one, sizeof one); // full only when raised already
    }
}

UsbBusWatcher::UsbBusWatcher(std::filesystem::path folder, Found found, Dropped dropped,
                             std::chrono::milliseconds interval)
    : _folder(std::move(folder)), _found(std::move(found)), _dropped(std::move(dropped)), _interval(interval) {}

UsbBusWatcher::~UsbBusWatcher() {
    stop();
    std::vector<std::shared_ptr<PtpHostDevice>> devices;
    std::lock_guard lock(_mutex);
    devices.swap(_devices);
    _bySocket.clear();
}

void UsbBusWatcher::start(bool scanFirst) {
    std::lock_guard control(_control);
    {
        std::lock_guard lock(_mutex);
        if (_watching) return;
    }
    {
        std::lock_guard wake(_wake->mutex);
        _wake->stopping = false;
    }
    if (scanFirst) _scan();
    std::lock_guard lock(_mutex);
    _watching = true;
    _thread = std::thread([this] { _watch(); });
}

void UsbBusWatcher::stop() {
    std::lock_guard control(_control);
    std::thread thread;
    {
        std::lock_guard lock(_mutex);
        if (!_watching) return;
        _watching = false;
        thread = std::move(_thread);
    }
    _wake->raise(&Wake::stopping);
    if (thread.joinable()) thread.join();
}

void UsbBusWatcher::closeDevices() {
    stop();
    std::vector<std::shared_ptr<PtpHostDevice>> devices;
    {
        std::lock_guard lock(_mutex);
        devices = _devices;
    }
    for (const auto& device : devices) device->close();
    // Each reader notes the loss in `_wake` once it has been reported; the watching thread, which would take the
    // note, has ended.
    while (!std::all_of(devices.begin(), devices.end(), [](const auto& device) { return device->_lossReported(); })) {
        std::unique_lock wake(_wake->mutex);
        _wake->changed.wait(wake, [this] { return _wake->lossNoticed; });
        _wake->lossNoticed = false;
    }
}

bool UsbBusWatcher::isWatching() const {
    std::lock_guard lock(_mutex);
    return _watching;
}

std::vector<std::shared_ptr<PtpHostDevice>> UsbBusWatcher::devices() const {
    std::vector<std::shared_ptr<PtpHostDevice>> present;
    {
        std::lock_guard lock(_mutex);
        present = _devices;
    }
    std::erase_if(present, [](const auto& device) { return device->isLost(); });
    return present;
}

void UsbBusWatcher::_watch() {
    FolderChanges changes;
    std::unique_lock lock(_wake->mutex);
    while (!_wake->stopping) {
        _wake->lossNoticed = false;
        lock.unlock();
        _pruneLost();
        // Watched before the look, so that a socket made during it is reported.
        const bool watched = changes.watch(_folder);
        const bool settled = _scan() && watched && _wake->signal >= 0;
        if (_wake->signal >= 0) {
            // Until the folder changes or a flag is raised; a look that left work behind comes again after the
            // interval.
            pollfd waits[] = {{changes.descriptor(), POLLIN, 0}, {_wake->signal, POLLIN, 0}};
            if (::poll(waits, 2, settled ? -1 : static_cast<int>(_interval.count())) < 0 && errno != EINTR) {
                ::poll(nullptr, 0, static_cast<int>(_interval.count())); // never a busy loop
            }
            changes.drain();
            uint64_t raised = 0;
            [[maybe_unused]] const ssize_t taken = ::read(_wake->signal, &raised, sizeof raised);
            lock.lock();
        } else {
            lock.lock();
            _wake->changed.wait_for(lock, _interval, [this] { return _wake->stopping || _wake->lossNoticed; });
        }
    }
}

bool UsbBusWatcher::_scan() {
    bool settled = true;
    for (const auto& path : BusClient::devices(_folder)) {
        {
            std::lock_guard wake(_wake->mutex);
            if (_wake->stopping) return settled;
        }
        {
            std::lock_guard lock(_mutex);
            if (_bySocket.count(path)) continue;
        }
        auto client = BusClient::open(path);
        if (!client) { // not ready, or gone already: the next look, after the interval at the latest, tries again
            settled = false;
            continue;
        }
        std::shared_ptr<PtpHostDevice> device(new PtpHostDevice(std::move(client)));
        {
            std::lock_guard lock(_mutex);
            _bySocket[path] = device;
            _devices.push_back(device);
        }
        _found(device);
        device->_start([wake = std::weak_ptr<Wake>(_wake)] {
            if (const auto alive = wake.lock()) alive->raise(&Wake::lossNoticed);
        });
    }
    return settled;
}

void UsbBusWatcher::_pruneLost() {
    std::vector<std::shared_ptr<PtpHostDevice>> lost; // released here, on this thread
    {
        std::lock_guard lock(_mutex);
        for (auto it = _devices.begin(); it != _devices.end();) {
            if ((*it)->_lossReported()) {
                _bySocket.erase((*it)->socketPath());
                lost.push_back(std::move(*it));
                it = _devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (_dropped) {
        for (const auto& device : lost) _dropped(device);
    }
}
