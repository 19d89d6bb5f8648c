/*
 * Translates camera response codes through the header's tables, and keeps a transport's current
 * camera and its key in step: `arrive` writes both, `depart` clears both along with the connected
 * flag.
 */
#include "usb/UsbTransactionRules.h"

#include <algorithm>

using libkavro::ResultCode;

ResultCode usbStatusOf(uint16_t responseCode) {
    const auto found = std::find_if(UsbResponseStatuses.begin(), UsbResponseStatuses.end(), [&](const auto& entry) {
        return static_cast<uint16_t>(entry.response) == responseCode;
    });
    return found != UsbResponseStatuses.end() ? found->status : ResultCode::UNKNOWN_ERROR;
}

bool isRetriedResponse(uint16_t responseCode) {
    return std::any_of(UsbRetriedResponses.begin(), UsbRetriedResponses.end(),
                       [&](auto code) { return static_cast<uint16_t>(code) == responseCode; });
}

bool UsbCameraPresence::arrive(const libkavro::USBCameraDelegate::Camera& camera, std::string key, bool connecting) {
    if (_transport.connected || (connecting && _currentKey)) return false;
    _transport.currentCamera.set(camera);
    _currentKey = std::move(key);
    return true;
}

bool UsbCameraPresence::depart(const std::string& key) {
    // A late departure of a replaced camera carries the old key and must not clear its successor:
    // with "B" current, `depart("A")` returns false and leaves the connected flag alone.
    if (!_currentKey || *_currentKey != key) return false;
    _transport.connected = false;
    _transport.currentCamera.set(std::nullopt);
    _currentKey.reset();
    return true;
}

std::optional<std::string> UsbCameraPresence::currentKey() const { return _currentKey; }
