#include "connection/ConnectionServiceWrapper.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/OwnedThread.h"
#include "foundation/ScopeGuard.h"

#include <optional>

namespace libkavro {

namespace {

// Passes a connect's progress on at once and keeps its final update, for the wrapper to deliver once the run
// has ended.
class HeldFinalUpdate : public ProgressCallback {
public:
    explicit HeldFinalUpdate(std::shared_ptr<ProgressCallback> callback) : _callback(std::move(callback)) {}

    void onUpdate(const ProgressUpdate& update) override {
        if (update.status == ProgressUpdateStatus::IN_PROGRESS) {
            _callback->update(update);
        } else if (!_final) {
            _final = update;
        }
    }
    // Delivers the final update kept; CONNECTION_FAILED when the run ended without one.
    void deliver() {
        if (_final) {
            _callback->update(*_final);
        } else {
            _callback->fail(ResultCode::CONNECTION_FAILED);
        }
    }

private:
    const std::shared_ptr<ProgressCallback> _callback;
    std::optional<ProgressUpdate> _final; // written and read on the connect's thread only
};

// The dependencies one connect uses: a USB connect reaches the camera through the USB transport alone, a network
// connect through the transport factory's channels alone, so that a library given both roads takes the one asked
// for. A connect handed a transport of its own keeps both as they are.
Dependencies dependenciesOfRoad(const Dependencies& dependencies, const CameraInfo& info, bool ownTransport) {
    Dependencies road = dependencies;
    if (ownTransport) return road;
    if (info.usb) {
        road.transportFactory.reset();
    } else {
        road.usbDelegate.reset();
    }
    return road;
}

} // namespace

ConnectionServiceWrapper::ConnectionServiceWrapper(Dependencies dependencies)
    : _dependencies(std::move(dependencies)) {}

void ConnectionServiceWrapper::connect(const CameraInfo& info, std::string clientName,
                                       std::shared_ptr<EventListener> eventListener,
                                       std::shared_ptr<StreamListener> streamListener,
                                       std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                                       std::shared_ptr<ProgressCallback> callback) {
    if (!callback) {
        LogStream::error(DefaultLogTag) << "ConnectionServiceWrapper::connect: no callback provided";
        return;
    }
    if (const Run other = _claim(Run::CONNECT); other != Run::NONE) {
        const char* const running = other == Run::CONNECT ? "connect" : "disconnect";
        LogStream::error(DefaultLogTag) << "ConnectionServiceWrapper::connect: refused beside a " << running
                                        << " in progress";
        callback->fail(ResultCode::CONNECTION_FAILED, std::string("a ") + running + " is in progress");
        return;
    }
    const auto held = std::make_shared<HeldFinalUpdate>(callback);
    {
        const zun::ScopeGuard end([this] { _endRun(); });
        _connectClaimed(info, std::move(clientName), std::move(eventListener), std::move(streamListener),
                        std::move(transport), skipInitialisation, held);
    }
    held->deliver();
}

void ConnectionServiceWrapper::_connectClaimed(const CameraInfo& info, std::string clientName,
                                               std::shared_ptr<EventListener> eventListener,
                                               std::shared_ptr<StreamListener> streamListener,
                                               std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                                               const std::shared_ptr<ProgressCallback>& callback) {
    if (const auto previous = _held()) {
        // Also when it reads NOT_CONNECTED: a loss's clean-up sets that state before it has closed the channels and
        // ended the connection's threads, and a camera still holding the session would refuse this connect. The
        // disconnect of a connection that ends without it waits for that clean-up (bounded, and not where the
        // clean-up waits for this thread); of one already ended it answers at once.
        previous->disconnect(DisconnectMethod::NORMAL);
        _hold(nullptr);
    }
    if (info.protocol != Protocol::IPPT) {
        callback->fail(ResultCode::CONNECTION_FAILED);
        return;
    }
    const auto connection =
        std::make_shared<IPPTConnectionServiceImpl>(dependenciesOfRoad(_dependencies, info, transport != nullptr));
    _hold(connection);
    // A disconnect that came while the previous connection was let go found that one held, not this.
    if (_connectEndAsked()) connection->endConnectAttempt();
    connection->connect(info, std::move(clientName), std::move(eventListener), std::move(streamListener),
                        std::move(transport), skipInitialisation, callback);
    // A failed connect has cleaned up before it returned; a connection lost at once after its success may read as
    // one, and stays held as it would.
    const auto state = connection->getConnectionState();
    if (state == ConnectionState::CONNECTED || state == ConnectionState::MEDIA_INDEXING ||
        state == ConnectionState::DISCONNECTING) {
        std::lock_guard held(_connectionMutex);
        if (_connection == connection) _connected = true;
    }
}

Result ConnectionServiceWrapper::disconnect(DisconnectMethod method) {
    switch (_claim(Run::DISCONNECT)) {
    case Run::NONE: break;
    case Run::DISCONNECT: return Result(ResultCode::SUCCESS, makeResultPayload()); // the running one ends it
    case Run::CONNECT:
        LogStream::error(DefaultLogTag) << "ConnectionServiceWrapper::disconnect: refused beside a connect in progress";
        return Result(ResultCode::CONNECTING, makeResultPayload(), "a connect is in progress");
    }
    const zun::ScopeGuard end([this] { _endRun(); });
    const auto connection = _held(); // one that ended is dropped all the same
    if (!connection) return Result(ResultCode::SUCCESS, makeResultPayload());
    Result result = connection->disconnect(method);
    _hold(nullptr);
    return result;
}

ConnectionServiceWrapper::Run ConnectionServiceWrapper::_claim(Run run) {
    std::unique_lock lock(_runMutex);
    while (_running != Run::NONE) {
        // The run in progress may be waiting for this very thread: its own, or one it may join.
        if (_runner == std::this_thread::get_id() || OwnedThread::onLibraryThread()) return _running;
        if (run == Run::DISCONNECT && _running == Run::CONNECT && !_endConnect) {
            // The user's way out of a connect the camera holds: the connect is ended, and answers at once. Marked
            // first, so that a connection the connect holds only after this look is ended by the connect itself.
            _endConnect = true;
            lock.unlock();
            if (const auto held = std::dynamic_pointer_cast<IPPTConnectionServiceImpl>(_held())) {
                held->endConnectAttempt();
            }
            lock.lock();
            continue;
        }
        _idle.wait(lock);
    }
    _running = run;
    _runner = std::this_thread::get_id();
    _endConnect = false;
    return Run::NONE;
}

bool ConnectionServiceWrapper::_connectEndAsked() {
    std::lock_guard lock(_runMutex);
    return _endConnect;
}

void ConnectionServiceWrapper::_endRun() {
    {
        std::lock_guard lock(_runMutex);
        _running = Run::NONE;
        _runner = std::thread::id();
    }
    _idle.notify_all();
}

ConnectionState ConnectionServiceWrapper::getConnectionState() {
    const auto connection = getDelegate();
    return connection ? connection->getConnectionState() : ConnectionState::NOT_CONNECTED;
}

std::shared_ptr<MediaService> ConnectionServiceWrapper::getMediaService() {
    const auto connection = getDelegate();
    return connection ? connection->getMediaService() : nullptr;
}

std::shared_ptr<SettingService> ConnectionServiceWrapper::getSettingService() {
    const auto connection = getDelegate();
    return connection ? connection->getSettingService() : nullptr;
}

std::shared_ptr<ControlService> ConnectionServiceWrapper::getControlService() {
    const auto connection = getDelegate();
    return connection ? connection->getControlService() : nullptr;
}

std::shared_ptr<FileServiceImpl> ConnectionServiceWrapper::getFileService() {
    const auto connection = getDelegate();
    return connection ? connection->getFileService() : nullptr;
}

std::shared_ptr<InfoService> ConnectionServiceWrapper::getInfoService() {
    const auto connection = getDelegate();
    return connection ? connection->getInfoService() : nullptr;
}

std::shared_ptr<ConnectionServiceImpl> ConnectionServiceWrapper::getDelegate() {
    std::shared_ptr<ConnectionServiceImpl> connection;
    bool connected = false;
    {
        std::lock_guard lock(_connectionMutex);
        connection = _connection;
        connected = _connected;
    }
    // Ended by a loss (or a disconnect of its own, beside the wrapper): not dropped here, where the caller may be
    // one of its own threads, but no longer answered.
    if (connected) {
        const auto state = connection->getConnectionState();
        if (state == ConnectionState::NOT_CONNECTED || state == ConnectionState::DISCONNECTING) return nullptr;
    }
    return connection;
}

std::shared_ptr<ConnectionServiceImpl> ConnectionServiceWrapper::_held() const {
    std::lock_guard lock(_connectionMutex);
    return _connection;
}

void ConnectionServiceWrapper::_hold(std::shared_ptr<ConnectionServiceImpl> connection) {
    std::shared_ptr<ConnectionServiceImpl> dropped;
    {
        std::lock_guard lock(_connectionMutex);
        dropped = std::exchange(_connection, std::move(connection));
        _connected = false;
    }
    // `dropped` ends here, outside the lock: the connection's destructor may take a while.
}

} // namespace libkavro
