/*
 * Joins the library's connection entry to a simulated camera in the same process, over real
 * loopback sockets whose traffic is captured. The rig's constructor starts the server, gives its
 * port to the transport factory and hands the factory to the library among its dependencies. When
 * the library asks for a channel, it gets a socket that enters the capture as soon as it is
 * connected, and from then on its sends and receives are recorded.
 */
#include "support/NetworkConnectRig.h"

#include "files/FileServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "simcam/VendorOperations.h"
#include "support/LoopbackTransport.h"

#include <algorithm>

namespace kavro_test {

namespace {

// A loopback socket that joins the capture once it is connected, when both of its ports are known.
class CapturedLoopbackTransport final : public libkavro::Transport {
public:
    // Makes the socket but does not connect it, so nothing is added to the capture yet.
    CapturedLoopbackTransport(uint16_t port, std::shared_ptr<PacketCapture> capture)
        : _socket(std::make_shared<LoopbackTransport>(port)), _capture(std::move(capture)) {}

    // The local port is known only after the socket has connected, so the channel is added here
    // and not in the constructor. A failed attempt returns before that and leaves no channel
    // behind.
    bool connect(int timeoutMs) override {
        if (!_socket->connect(timeoutMs)) return false;
        _inner = std::make_shared<CapturingTransport>(
            _socket, _capture, _capture->addChannel({_socket->localPort(), _socket->remotePort()}));
        return true;
    }
    void close() override { _socket->close(); }
    void setReceiveTimeout(int64_t timeoutMs) override { _socket->setReceiveTimeout(timeoutMs); }
    // Without a recording wrapper the call goes to the bare socket, so the caller gets the
    // socket's own answer and nothing is recorded.
    int64_t send(const uint8_t* data, uint32_t length) override {
        return _inner ? _inner->send(data, length) : _socket->send(data, length);
    }
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override {
        return _inner ? _inner->receive(buffer, length, recorder) : _socket->receive(buffer, length, recorder);
    }
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override {
        return _inner ? _inner->receiveSome(buffer, capacity) : _socket->receiveSome(buffer, capacity);
    }
    // Goes past the capture, since asking how much is waiting moves no bytes to the caller.
    int64_t untakenBytes(int64_t waitMs) override { return _socket->untakenBytes(waitMs); }

private:
    const std::shared_ptr<LoopbackTransport> _socket;
    const std::shared_ptr<PacketCapture> _capture;
    std::shared_ptr<CapturingTransport> _inner; // set by `connect`, before any send or receive
};

} // namespace

// The request is noted even if the transport is never connected. The lock covers the list alone.
std::shared_ptr<libkavro::Transport> LoopbackTransportFactory::create(const std::string& name, int kind) {
    {
        std::lock_guard lock(_mutex);
        _requests.emplace_back(name, kind);
    }
    return std::make_shared<CapturedLoopbackTransport>(_port, _capture);
}

std::vector<std::pair<std::string, int>> LoopbackTransportFactory::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void EventCollector::onEvent(const libkavro::Event& event) {
    {
        // Released before the notify, so that a woken waiter does not run straight into a held
        // mutex.
        std::lock_guard lock(_mutex);
        _events.push_back(event);
    }
    _arrived.notify_all();
}

// Looks through the whole list, and events are never removed: one that came before the call counts
// too, and a second wait for the same type returns at once. To see a further event, compare
// `count`.
bool EventCollector::waitFor(libkavro::EventType type, std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _arrived.wait_for(lock, limit, [&] {
        return std::any_of(_events.begin(), _events.end(), [&](const auto& event) { return event.type == type; });
    });
}

size_t EventCollector::count(libkavro::EventType type) const {
    std::lock_guard lock(_mutex);
    return static_cast<size_t>(
        std::count_if(_events.begin(), _events.end(), [&](const auto& event) { return event.type == type; }));
}

NetworkConnectRig::NetworkConnectRig(simcam::PtpIpServer::Options options, libkavro::Timing timing,
                                     std::shared_ptr<SettingsDatabase> sharedDatabase)
    : database(sharedDatabase ? std::move(sharedDatabase) : std::make_shared<SettingsDatabase>()) {
    simcam::registerVendorOperations(*camera);
    simcam::DeviceInfo info;
    info.model = PlainModel;
    camera->setDeviceInfo(info);
    // The server comes before the factory, which needs its port.
    server = std::make_unique<simcam::PtpIpServer>(camera, std::move(options));
    factory = std::make_shared<LoopbackTransportFactory>(server->port(), capture);
    dependencies.dbService = database->dbService;
    dependencies.toolService = database->toolService;
    dependencies.fileService = std::make_shared<libkavro::FileServiceImpl>(storage.path(), std::nullopt);
    dependencies.listenerLine = libkavro::DeliveryLine::make();
    dependencies.transportFactory = factory;
    dependencies.timing = std::move(timing);
    dependencies.serviceFactory = libkavro::makeServiceFactory();
    // Comes last, once every dependency above is filled in.
    wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(dependencies);
}

// The body runs before any member is destroyed, so the server and the camera are still there while
// the library disconnects.
NetworkConnectRig::~NetworkConnectRig() {
    if (wrapper) wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
}

std::optional<libkavro::ProgressUpdate> NetworkConnectRig::connect(bool skipInitialisation,
                                                                   std::shared_ptr<libkavro::EventListener> listener,
                                                                   std::shared_ptr<ProgressRecorder> recorder) {
    libkavro::CameraInfo info;
    info.name = PlainModel;
    if (!recorder) recorder = std::make_shared<ProgressRecorder>();
    wrapper->connect(info, "libkavro-ptpip", std::move(listener), streamListener, nullptr, skipInitialisation,
                     recorder);
    // Read as soon as `connect` returns, so a final update that came later would not count. Two
    // finals give an empty result just as none does.
    const auto finals = recorder->finalUpdates();
    if (finals.size() != 1) return std::nullopt;
    return finals.front();
}

// The qualified name is needed: inside the member, a plain `takeCommands` would find the member
// itself.
std::vector<std::pair<uint16_t, std::optional<uint32_t>>> NetworkConnectRig::takeCommands() {
    return kavro_test::takeCommands(*camera);
}

Dissection NetworkConnectRig::dissect() { return kavro_test::dissect(*capture, server->port()); }

} // namespace kavro_test
