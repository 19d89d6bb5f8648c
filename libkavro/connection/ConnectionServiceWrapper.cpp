#include "connection/ConnectionServiceWrapper.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"

namespace libkavro {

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
    std::lock_guard lock(_mutex);
    if (const auto previous = _held()) {
        if (previous->getConnectionState() != ConnectionState::NOT_CONNECTED) {
            previous->disconnect(DisconnectMethod::NORMAL);
        }
        _hold(nullptr);
    }
    if (info.protocol != Protocol::IPPT) {
        callback->fail(ResultCode::CONNECTION_FAILED);
        return;
    }
    const auto connection = std::make_shared<IPPTConnectionServiceImpl>(_dependencies);
    _hold(connection);
    connection->connect(info, std::move(clientName), std::move(eventListener), std::move(streamListener),
                        std::move(transport), skipInitialisation, std::move(callback));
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
    std::lock_guard lock(_mutex);
    const auto connection = _held(); // one that ended is dropped all the same
    if (!connection) return Result(ResultCode::SUCCESS, makeResultPayload());
    Result result = connection->disconnect(method);
    _hold(nullptr);
    return result;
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
