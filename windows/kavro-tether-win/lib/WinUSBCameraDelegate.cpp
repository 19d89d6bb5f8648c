/*
 * Finds cameras by polling on a thread of its own and carries out PTP requests on the one that is
 * connected. Each poll compares the devices present with _knownCameras and reports the differences
 * through the callbacks. requestMutex covers use of the open device, _deviceMutex the known
 * cameras and the presence rules, and _eventMutex the removal and PTP event callbacks.
 */
#include "WinUSBCameraDelegate.h"

#include "LibkavroGlue.h"

#include <algorithm>

using libkavro::Result;
using libkavro::ResultCode;

namespace {

// The key of a camera for the presence rules: its WPD device id, unit for unit.
std::string keyOf(const std::u16string& deviceId) {
    // Copies the raw bytes, two per unit, with an explicit size, so an id of 3 units gives a key
    // of 6 bytes.
    return std::string(reinterpret_cast<const char*>(deviceId.data()), deviceId.size() * sizeof(char16_t));
}

} // namespace

WinUSBCameraDelegate::WinUSBCameraDelegate(Timing timing) : _timing(timing), _wpdDevice(timing) {
    _wpdDevice.setEventHandler([this](libkavro::USBPTPEvent event) { onPTPEvent(event); });
}

// Browsing ends first and the event handler is cleared next, as both use this object; the device
// is closed last, once a running request has released the lock.
WinUSBCameraDelegate::~WinUSBCameraDelegate() {
    if (_browseThread.owned()) stopBrowsing();
    _wpdDevice.setEventHandler(nullptr);
    std::lock_guard request(requestMutex);
    _wpdDevice.closeDevice();
}

void WinUSBCameraDelegate::startBrowsing() {
    if (_browseThread.owned()) return; // browsing already
    // Set before the thread starts, since its loop tests the flag first and would otherwise leave
    // at once.
    _browsing = true;
    _browseThread =
        libkavro::OwnedThread(libkavro::OwnedThread::application, "browse thread", [this] { browseThreadProc(); });
}

void WinUSBCameraDelegate::stopBrowsing() {
    {
        // Changed under the mutex so that the browse thread cannot test the flag, miss the
        // notification and then sleep a whole interval.
        std::lock_guard lock(_browseMutex);
        _browsing = false;
    }
    _browseWake.notify_all();
    _browseThread.release(); // on the browse thread itself: detached, it leaves after the running poll
}

void WinUSBCameraDelegate::browseThreadProc() {
    while (_browsing) {
        _poll();
        std::unique_lock lock(_browseMutex);
        _browseWake.wait_for(lock, _timing.pollInterval, [this] { return !_browsing; });
    }
}

void WinUSBCameraDelegate::_poll() {
    // Enumerated without a lock, so a slow enumeration does not hold up connect. If A and B are
    // known and B and C are present, C is handled as an arrival and A as a departure.
    const auto present = _wpdDevice.enumerateDevices();
    const auto has = [](const std::vector<WinCamera>& cameras, const std::u16string& id) {
        return std::any_of(cameras.begin(), cameras.end(),
                           [&](const WinCamera& camera) { return camera.wpdDeviceId == id; });
    };
    for (const auto& camera : present) {
        bool accepted = false;
        {
            std::lock_guard device(_deviceMutex);
            if (has(_knownCameras, camera.wpdDeviceId)) continue;
            // Remembered even when refused below, so the refusal is logged once and not at each
            // poll while the camera stays attached.
            _knownCameras.push_back(camera);
            accepted = _presence.arrive(camera, keyOf(camera.wpdDeviceId), _connecting);
        }
        if (!accepted) {
            logger->info("ignoring camera {}, we already have one connected", camera.deviceName);
            continue;
        }
        // Called after _deviceMutex is released, because connect takes that mutex and may be
        // called from the callback.
        if (callbacks.cameraAdded) callbacks.cameraAdded(camera);
    }
    std::vector<WinCamera> gone;
    {
        std::lock_guard device(_deviceMutex);
        for (auto it = _knownCameras.begin(); it != _knownCameras.end();) {
            if (has(present, it->wpdDeviceId)) {
                ++it;
                continue;
            }
            // Every vanished camera is forgotten, but only those for which depart returns true are
            // reported.
            if (_presence.depart(keyOf(it->wpdDeviceId))) gone.push_back(*it);
            it = _knownCameras.erase(it);
        }
    }
    for (const auto& camera : gone) {
        // Keeps a removal from overlapping with a PTP event callback, which takes the same mutex.
        std::lock_guard event(_eventMutex);
        if (callbacks.cameraRemoved) callbacks.cameraRemoved(camera.uuid);
    }
}

libkavro::USBPTPResponse WinUSBCameraDelegate::sendRequest(uint32_t opcode, std::vector<uint32_t> params,
                                                           std::vector<uint8_t> payload,
                                                           std::shared_ptr<libkavro::ResponseFileWriter> writer) {
    libkavro::USBPTPResponse response;
    {
        std::lock_guard request(requestMutex);
        response = _wpdDevice.executeCommand(opcode, params, payload, nullptr);
    }
    // The disk write follows the request lock: captures and setting reads never wait behind it.
    if (writer && !response.data.empty()) {
        writer->receiveBytes(response.data);
        // With a writer the caller gets the response codes but no data; without one the data stays
        // in the response.
        response.data = {};
    }
    return response;
}

Result WinUSBCameraDelegate::connect() {
    if (connected) return Result(ResultCode::ALREADY_CONNECTED);
    // A copy, so that _deviceMutex is not held during the open and polling can go on.
    std::optional<WinCamera> camera;
    {
        std::lock_guard device(_deviceMutex);
        const auto key = _presence.currentKey();
        for (const auto& known : _knownCameras) {
            if (key && keyOf(known.wpdDeviceId) == *key) camera = known;
        }
    }
    if (!camera) return Result(ResultCode::CONNECTION_FAILED);
    // Lets a poll that runs during the open pass this state to the presence rules.
    _connecting = true;
    bool opened = false;
    {
        std::lock_guard request(requestMutex);
        opened = _wpdDevice.openDevice(*camera);
    }
    // Set before _connecting is cleared, so after a successful open there is no moment with both
    // flags false.
    connected = opened;
    _connecting = false;
    return Result(opened ? ResultCode::SUCCESS : ResultCode::CONNECTION_FAILED);
}

Result WinUSBCameraDelegate::disconnect() {
    connected = false;
    // Called before taking requestMutex, which a running sendRequest holds until its command
    // returns.
    _wpdDevice.abort();
    std::lock_guard request(requestMutex);
    _wpdDevice.closeDevice();
    return Result(ResultCode::SUCCESS);
}

void WinUSBCameraDelegate::onPTPEvent(libkavro::USBPTPEvent event) {
    if (!callbacks.ptpEventReceived) return;
    std::lock_guard lock(_eventMutex);
    callbacks.ptpEventReceived(event);
}
