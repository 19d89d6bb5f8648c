/*
 * Builds one of two connection rigs, USB or network, and keeps its camera and connection entry in
 * common members, so most calls need not know the road. Frames and camera events arrive at one
 * listener object, which passes them to the rig's reaction slots. A test sets a slot, connects and
 * starts live view, and the reaction then runs inside the delivery. Destruction empties the slots
 * before it disconnects.
 */
#include "support/ReentryRig.h"

#include "simcam/LiveViewOperations.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

namespace kavro_test {

namespace {

// A model whose camera streams live view.
const std::string VideoModel = "KAVRO HESMO7";

} // namespace

class ReentryRig::Listeners : public libkavro::StreamListener, public libkavro::EventListener {
public:
    explicit Listeners(ReentryRig& rig) : _rig(rig) {}
    void onFrame(const libkavro::RawBuffer&, const std::optional<libkavro::StreamMetadata>&) override {
        // Opened before the reaction runs, so `startLiveView` can return even while a reaction
        // blocks this thread.
        frames.open();
        _rig.onFrame.runOnce();
    }
    void onEvent(const libkavro::Event&) override { _rig.onEvent.runOnce(); }

    Gate frames;

private:
    ReentryRig& _rig; // outlives the listeners' deliveries: the rig disconnects before it ends
};

ReentryRig::ReentryRig(Road road) : road(road), _listeners(std::make_shared<Listeners>(*this)) {
    if (road == Road::USB) {
        _usb = std::make_unique<ConnectRig>();
        _usb->setModel(VideoModel);
        _usb->streamListener = _listeners;
        _camera = _usb->camera;
        _wrapper = _usb->wrapper;
    } else {
        _network = std::make_unique<NetworkConnectRig>();
        simcam::DeviceInfo device;
        device.model = VideoModel;
        _network->camera->setDeviceInfo(device);
        _network->streamListener = _listeners;
        _camera = _network->camera;
        _wrapper = _network->wrapper;
    }
    simcam::registerLiveViewOperations(*_camera);
}

// The slots are emptied first so that a delivery during the disconnect finds no reaction to start.
// After `letGo` the entry is null and the disconnect is left to whoever holds it.
ReentryRig::~ReentryRig() {
    onFrame.set(nullptr);
    onEvent.set(nullptr);
    if (_wrapper) _wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
}

// The inner rig has its own reference, so both are dropped. `connect` and `startLiveView` use the
// entry unchecked and must not be called afterwards.
std::shared_ptr<libkavro::ConnectionServiceWrapper> ReentryRig::letGo() {
    if (_usb) _usb->wrapper.reset();
    if (_network) _network->wrapper.reset();
    return std::exchange(_wrapper, nullptr);
}

libkavro::CameraInfo ReentryRig::info() const {
    libkavro::CameraInfo info;
    info.name = road == Road::USB ? SimCameraRig::description.deviceName : PlainModel;
    info.usb = road == Road::USB;
    return info;
}

void ReentryRig::connect(std::shared_ptr<libkavro::ProgressCallback> callback) {
    if (!callback) callback = std::make_shared<ProgressRecorder>();
    // On USB the event listener passed is null; the stream listener goes in on both roads.
    const auto listener = road == Road::NETWORK ? std::shared_ptr<libkavro::EventListener>(_listeners) : nullptr;
    _wrapper->connect(info(), "reentry", listener, _listeners, nullptr, road == Road::USB, std::move(callback));
}

void ReentryRig::makeUnknownModel() {
    // The whole device info is replaced, so fields other than the model return to their defaults.
    simcam::DeviceInfo device;
    device.model = "KAVRO NOSUCH1";
    _camera->setDeviceInfo(device);
}

void ReentryRig::loseConnection() {
    if (_usb) {
        _camera->unplug();
    } else {
        _network->server->dropSession();
    }
}

// False when there is no control service, when no SUCCESS answer comes within the limit, or when
// the wait for a frame fails.
bool ReentryRig::startLiveView() {
    const auto control = _wrapper->getControlService();
    if (!control) return false;
    const auto waiter = std::make_shared<ResultWaiter>();
    control->enableLiveView(waiter);
    const auto answer = waiter->wait(WaitLimit);
    return answer && answer->code == libkavro::ResultCode::SUCCESS && _listeners->frames.wait();
}

} // namespace kavro_test
