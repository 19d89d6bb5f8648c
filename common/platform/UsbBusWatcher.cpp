#include "platform/UsbBusWatcher.h"

#include <algorithm>

using simcam::bus::BusClient;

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
    if (_watching) return;
    _watching = true;
    _thread = std::thread([this] { _watch(); });
}

void UsbBusWatcher::stop() {
    std::thread thread;
    {
        std::lock_guard lock(_mutex);
        if (!_watching) return;
        _watching = false;
        thread = std::move(_thread);
    }
    {
        std::lock_guard wake(_wake->mutex);
        _wake->stopping = true;
    }
    _wake->changed.notify_all();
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
    std::unique_lock lock(_wake->mutex);
    while (!_wake->stopping) {
        _wake->lossNoticed = false;
        lock.unlock();
        _pruneLost();
        _scan();
        lock.lock();
        _wake->changed.wait_for(lock, _interval, [this] { return _wake->stopping || _wake->lossNoticed; });
    }
}

void UsbBusWatcher::_scan() {
    for (const auto& path : BusClient::devices(_folder)) {
        {
            std::lock_guard wake(_wake->mutex);
            if (_wake->stopping) return;
        }
        {
            std::lock_guard lock(_mutex);
            if (_bySocket.count(path)) continue;
        }
        auto client = BusClient::open(path);
        if (!client) continue; // not ready, or gone already: the next scan looks again
        std::shared_ptr<PtpHostDevice> device(new PtpHostDevice(std::move(client)));
        {
            std::lock_guard lock(_mutex);
            _bySocket[path] = device;
            _devices.push_back(device);
        }
        _found(device);
        device->_start([wake = std::weak_ptr<Wake>(_wake)] {
            const auto alive = wake.lock();
            if (!alive) return;
            {
                std::lock_guard lock(alive->mutex);
                alive->lossNoticed = true;
            }
            alive->changed.notify_all();
        });
    }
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
