#pragma once

#include "connection/ConnectionServiceImpl.h"
#include "control/IPPTControlServiceImpl.h"
#include "simcam/ControlOperations.h"
#include "simcam/LiveViewOperations.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// The time of the autofocus phase: a clock that only the phase's pauses move, each by its period, and a hook the
// test runs at every pause (on the phase's thread) with the pause's number, from 1.
class PhaseTime {
public:
    using Hook = std::function<void(size_t pause)>;

    libkavro::ShutterTiming timing();
    // Set before the operation whose phase it paces.
    void setHook(Hook hook);
    // The time the pauses have added.
    std::chrono::milliseconds paused() const;
    size_t pauses() const;

private:
    mutable std::mutex _mutex; // guards everything below; a leaf lock, never held while the hook runs
    std::chrono::milliseconds _paused{0};
    size_t _pauses = 0;
    Hook _hook;
};

// The camera's raw values of the settings the shutter reads: exposure program (1 manual, 512 bulb), drive mode
// (0 single, 2 interval, 5 and 7 continuous), focus mode (0 AF, 1 continuous AF, 2 manual), autofocus mode (5 field,
// 7 face detection, 11 auto recognise), touch autofocus (0 off, 1 on) and orientation (0, 90, 180, -90).
struct ShutterSettings {
    int64_t program = 1;
    int64_t drive = 0;
    int64_t focus = 2;
    int64_t afMode = 5;
    int64_t touchAf = 1;
    int64_t orientation = 0;
    // The sensor the live-view frames name.
    std::pair<uint32_t, uint32_t> sensor{6000, 4000};
};

// A camera with autofocus, video and touch focus, connected on either road with its control service, the shutter
// paced by `time`, and the camera's live view (its frames carry the settings' sensor), control and capture
// operations.
struct ShutterRig {
    explicit ShutterRig(Road road, ShutterSettings settings = {});
    ~ShutterRig();

    // Live view on; returns once a frame has told the sensor size.
    bool enableLiveView();
    // The camera's autofocus state, with its DevicePropChanged; returns once the service holds the state.
    bool setAutoFocusState(uint32_t state);
    // Moves the camera's autofocus to its next scripted state and waits until the service holds it.
    void stepAndWait();
    // Changes a setting's raw value on the camera, silently.
    void setSetting(uint16_t code, int64_t value);
    // The shutter and control requests the camera received since the last call: code and parameters.
    std::vector<std::vector<uint32_t>> takeRequests();
    // Drops the rig's service and connection and ends the connection.
    void disconnect();

    const Road road;
    ScopedLogCapture log;
    PhaseTime time;
    std::unique_ptr<ConnectRig> usb;
    std::unique_ptr<NetworkConnectRig> network;
    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<simcam::LiveView> liveView;
    std::shared_ptr<simcam::CameraControl> control;
    bool connected = false;
    std::shared_ptr<libkavro::ConnectionServiceImpl> connection;
    std::shared_ptr<libkavro::IPPTControlServiceImpl> service;
};

// A result callback that runs a function on each answer.
class CallbackFunction : public libkavro::ResultCallback {
public:
    explicit CallbackFunction(std::function<void(const libkavro::Result&)> function) : _function(std::move(function)) {}
    void onResult(const libkavro::Result& result) override { _function(result); }

private:
    const std::function<void(const libkavro::Result&)> _function;
};

// The autofocus state the service keeps for a raw camera value.
libkavro::AutoFocusState autoFocusStateOf(uint32_t raw);

} // namespace kavro_test
