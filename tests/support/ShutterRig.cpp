/*
 * Connects a simulated camera by USB or network and gives shutter tests one set of helpers for
 * both. The constructor scripts the camera first, then connects and hands the control service a
 * clock that moves only when its pause function is called, so timed phases need no real waiting.
 * Helpers change the camera and wait until the service has noticed; `takeRequests` reads back what
 * reached the camera. `service` may be null after a failed connect, so a test checks `connected`
 * first.
 */
#include "support/ShutterRig.h"

#include "queue/engine/CompletionRegistry.h"
#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "support/SettingRig.h"
#include "support/ThreadSync.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <ostream>

namespace kavro_test {

namespace {

// A model with autofocus, touch autofocus and video recording.
const std::string ShutterModel = "KAVRO TRODA (Nr 441)";

// A frame's metadata with an autofocus block that names the sensor.
std::vector<uint8_t> sensorMetadata(std::pair<uint32_t, uint32_t> sensor) {
    std::vector<uint8_t> bytes{0x04, 0, 0, 0, 0x40, 0, 0, 0};
    bytes.resize(bytes.size() + 32, 0);
    // Eight 32-bit words follow the 40 bytes above, low byte first: 640 goes in as 80 02 00 00.
    // The result is 72 bytes long.
    for (const uint32_t word : {sensor.first, sensor.second, 0u, 0u, 640u, 480u, 320u, 240u}) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
    return bytes;
}

// The requests of the shutter and the camera control.
constexpr std::array<uint16_t, 9> ShutterRequests{0x100E, 0x9016, 0x9019, 0x901A, 0x901B,
                                                  0x901C, 0x9022, 0x902D, 0x9030};

} // namespace

// The functions keep `this`, so the object must outlive whoever holds the timing. After pauses of
// 100 ms and 50 ms, `now` reads one hour and 150 ms.
libkavro::ShutterTiming PhaseTime::timing() {
    libkavro::ShutterTiming timing;
    timing.now = [this] {
        std::lock_guard lock(_mutex);
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + _paused;
    };
    timing.pause = [this](std::chrono::milliseconds period) {
        size_t number = 0;
        Hook hook;
        {
            std::lock_guard lock(_mutex);
            _paused += period;
            number = ++_pauses;
            hook = _hook;
        }
        // Called with the lock released, so the hook may use `paused`, `pauses` or `setHook`,
        // which take it. The time has moved by then, and the first pause is number 1.
        if (hook) hook(number);
    };
    return timing;
}

void PhaseTime::setHook(Hook hook) {
    std::lock_guard lock(_mutex);
    _hook = std::move(hook);
}

std::chrono::milliseconds PhaseTime::paused() const {
    std::lock_guard lock(_mutex);
    return _paused;
}

size_t PhaseTime::pauses() const {
    std::lock_guard lock(_mutex);
    return _pauses;
}

libkavro::AutoFocusState autoFocusStateOf(uint32_t raw) {
    return raw <= 4 ? static_cast<libkavro::AutoFocusState>(raw) : libkavro::AutoFocusState::UNKNOWN;
}

ShutterRig::ShutterRig(Road road, ShutterSettings settings) : road(road) {
    if (road == Road::USB) {
        usb = std::make_unique<ConnectRig>();
        camera = usb->camera;
        usb->setModel(ShutterModel);
    } else {
        network = std::make_unique<NetworkConnectRig>();
        camera = network->camera;
        simcam::DeviceInfo info;
        info.model = ShutterModel;
        camera->setDeviceInfo(info);
    }
    simcam::LiveViewScript script;
    script.metadata = sensorMetadata(settings.sensor);
    liveView = simcam::registerLiveViewOperations(*camera, 30000, std::move(script));
    control = simcam::registerControlOperations(*camera);
    simcam::registerCaptureOperations(*camera);
    using namespace simcam;
    camera->addProperty(enumProperty(0x500E, dt::UINT16, settings.program, {1, 3, 512}));
    camera->addProperty(enumProperty(0x5013, dt::UINT16, settings.drive, {0, 2, 5, 7}));
    camera->addProperty(enumProperty(0x500A, dt::UINT16, settings.focus, {0, 1, 2}));
    camera->addProperty(enumProperty(0xD137, dt::INT32, settings.afMode, {5, 7, 11}));
    camera->addProperty(enumProperty(0xD136, dt::INT32, settings.touchAf, {0, 1}));
    camera->addProperty(enumProperty(0xD65F, dt::INT32, settings.orientation, {0, 90, 180, -90}));

    const auto update = road == Road::USB ? usb->connect() : network->connect(false);
    connected = update && update->code == libkavro::ResultCode::SUCCESS;
    const auto wrapper = road == Road::USB ? usb->wrapper : network->wrapper;
    connection = wrapper->getDelegate();
    service = std::dynamic_pointer_cast<libkavro::IPPTControlServiceImpl>(wrapper->getControlService());
    // The service is there only after the connect, so the connect itself runs without this clock.
    if (service) service->setShutterTiming(time.timing());
    camera->clearLog();
}

ShutterRig::~ShutterRig() {
    disconnect();
    // Waits here, before the members are destroyed, as a completion may still use the camera or
    // the clock.
    libkavro::CompletionRegistry::completions().waitUntilIdle();
}

void ShutterRig::disconnect() {
    // The rig lets go first, so that it does not itself keep the service or the connection alive
    // through the disconnect.
    service.reset();
    connection.reset();
    if (usb) usb->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    if (network) network->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
}

bool ShutterRig::enableLiveView() {
    const auto waiter = std::make_shared<ResultWaiter>();
    service->enableLiveView(waiter);
    const auto answer = waiter->wait();
    if (!answer || answer->code != libkavro::ResultCode::SUCCESS) return false;
    // The answer alone is not enough; the sensor size is waited for too, so a test can use it at
    // once.
    return waitUntil([&] { return service->getLiveViewSensorSize().has_value(); });
}

bool ShutterRig::setAutoFocusState(uint32_t state) {
    camera->update([&](simcam::CameraState& cameraState) {
        cameraState.properties[simcam::prop::AutoFocusState].current = simcam::PtpValue::u32(state);
        // Queued in the same update as the value, so the event does not go out ahead of it.
        cameraState.queueEvent(simcam::ev::DevicePropChanged, {simcam::prop::AutoFocusState});
    });
    // States above 4 all compare as UNKNOWN, so a change from 5 to 7 cannot be told apart here.
    return waitUntil([&] { return service->getAutoFocusState() == autoFocusStateOf(state); });
}

void ShutterRig::stepAndWait() {
    const auto moved = simcam::stepAutoFocus(*camera, control);
    if (moved) {
        waitUntil([&] { return service->getAutoFocusState() == autoFocusStateOf(*moved); });
    }
}

void ShutterRig::setSetting(uint16_t code, int64_t value) {
    camera->update([&](simcam::CameraState& state) {
        auto& property = state.properties[code];
        // Keeps the data type the property already has, so `code` must be one that was added.
        // Unlike `setAutoFocusState`, this queues no event.
        property.current = simcam::PtpValue::integer(property.current.dataType, value);
    });
}

std::vector<std::vector<uint32_t>> ShutterRig::takeRequests() {
    std::vector<std::vector<uint32_t>> requests;
    for (const auto& container : camera->received()) {
        if (container.type != simcam::ContainerType::COMMAND ||
            std::find(ShutterRequests.begin(), ShutterRequests.end(), container.code) == ShutterRequests.end())
            continue;
        // The operation code leads its parameters: 0x100E with 0 and 0 gives {0x100E, 0, 0}.
        std::vector<uint32_t> request{container.code};
        for (const auto param : container.params()) request.push_back(param);
        requests.push_back(std::move(request));
    }
    camera->clearLog();
    return requests;
}

} // namespace kavro_test
