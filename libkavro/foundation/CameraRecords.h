#pragma once

// The plain records passed between the library and its user about cameras, connections and settings. Every record
// is a value type: public fields in a fixed order, copied and compared member by member (operator== field by field,
// floats by IEEE rules, vectors in order; operator!= is its negation). No record checks its fields. Every field has
// an initializer, so a record can be built with designated initializers that name only some fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enums.h"
#include "foundation/SettingValue.h"
#include "foundation/ValueTypes.h"

namespace libkavro {

// What identifies the camera to connect to.
struct CameraInfo {
    std::string name{}; // on USB the device name that the transport reports
    CameraModel model = CameraModel::UNKNOWN;
    std::string address{};    // kept by the connection and handed back as the camera's address
    int32_t extraNumber = 0;  // carried and compared only
    std::string extraText1{}; // carried and compared only
    std::string extraText2{}; // carried and compared only
    Protocol protocol = Protocol::IPPT;
    bool usb = false; // connect through the USB transport

    friend bool operator==(const CameraInfo&, const CameraInfo&) = default;
};

// What the settings database knows about a model name.
struct Camera {
    CameraModel model = CameraModel::UNKNOWN; // UNKNOWN when the name is not in the database
    std::vector<ConnectionMethod> connectionMethods{};

    friend bool operator==(const Camera&, const Camera&) = default;
};

// A camera found or lost by network discovery.
struct DiscoveryEvent {
    DiscoveryEventType type = DiscoveryEventType::CAMERAFOUND;
    CameraInfo camera{};

    friend bool operator==(const DiscoveryEvent&, const DiscoveryEvent&) = default;
};

// The camera's capture state as reported to a camera-state observer. `messages` holds each message at most once
// as long as it is changed only through addMessage and removeMessage.
struct CameraState {
    CaptureMode captureMode = CaptureMode::PHOTO;
    std::optional<Seconds> videoRecordingDuration{};
    std::optional<Seconds> selfTimer{}; // the self-timer's remaining time
    std::vector<CameraMessage> messages{};

    CameraState() = default;
    CameraState(CaptureMode mode, std::optional<Seconds> recordingDuration, std::optional<Seconds> timer,
                std::vector<CameraMessage> shownMessages);

    // Appends `message` unless it is already there (then nothing changes and nothing is logged).
    void addMessage(CameraMessage message);
    // Removes the first occurrence of `message`; a message that is not there changes nothing.
    void removeMessage(CameraMessage message);

    friend bool operator==(const CameraState&, const CameraState&) = default;
};

// The library object's view of the current connection for a debugging display.
struct DebugStatus {
    // "Rt <n>|Hi <n>|No <n>|Lo <n>|Bg <n>|<ms>MS": the task queue's length per priority and the last PTP
    // operation's duration; empty without a connection.
    std::string queueStatus{};
    bool liveViewActive = false; // a frame arrived less than 2 s ago and the frame rate is not 0
    uint16_t liveViewFps = 0;    // live-view frames counted in the last second

    friend bool operator==(const DebugStatus&, const DebugStatus&) = default;
};

struct Error {
    int32_t code = 0;
    std::optional<std::string> message{};

    friend bool operator==(const Error&, const Error&) = default;
};

struct LibkavroBuilderError {
    std::optional<std::string> message{};

    friend bool operator==(const LibkavroBuilderError&, const LibkavroBuilderError&) = default;
};

// One allowed value of a setting with its name (the settings database's name for it, which may differ from the
// enumerator's name).
struct SettingValueInfo {
    SettingValue value = SettingValue::UNKNOWN;
    std::string name{};

    friend bool operator==(const SettingValueInfo&, const SettingValueInfo&) = default;
};

// The answer to a setting read.
struct SettingResult {
    bool readOnly = false; // the camera does not accept changes of this setting now
    SettingValue current = SettingValue::UNKNOWN;
    SettingValue defaultValue = SettingValue::UNKNOWN;
    std::vector<SettingValueInfo> values{}; // the values the camera allows, in the camera's order

    friend bool operator==(const SettingResult&, const SettingResult&) = default;
};

// The camera's copyright texts (the camera takes at most 20 bytes of each).
struct CopyrightInfo {
    std::string name{};
    std::string artist{};

    friend bool operator==(const CopyrightInfo&, const CopyrightInfo&) = default;
};

// The camera's Wi-Fi access data.
struct WifiCredentials {
    WifiEncryption encryption = WifiEncryption::WPA;
    std::string ssid{};
    std::string password{};
    std::string extraText{}; // the text the camera sends after its fixed credential block

    friend bool operator==(const WifiCredentials&, const WifiCredentials&) = default;
};

// A look: a named preset stored on the camera.
struct KavroLook {
    std::string id{}; // the look's identifier on the camera
    std::string name{};

    friend bool operator==(const KavroLook&, const KavroLook&) = default;
};

// A log-gamma look-up table loaded on the camera.
struct KLogLut {
    KLogLutSlot slot = KLogLutSlot::LUT1_EVF_LCD;
    std::string name{};

    friend bool operator==(const KLogLut&, const KLogLut&) = default;
};

} // namespace libkavro
