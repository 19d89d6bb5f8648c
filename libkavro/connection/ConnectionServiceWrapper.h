#pragma once

#include "connection/ConnectionService.h"
#include "connection/Dependencies.h"

#include <memory>
#include <mutex>

namespace libkavro {

class ConnectionServiceImpl;

// The connection entry the library object hands to the application. It outlives every single connection: it
// holds at most one, replaces it on every connect and forwards the service getters to it.
//
// Guarantees:
// - `connect` and `disconnect` never overlap: each holds `_mutex` for its whole run, camera traffic included.
// - The getters, `getConnectionState` and `getDelegate` never wait for a connect or disconnect in progress; they
//   see the connection held before or after a replacement, never a torn pointer.
// - A connection stays held after a failed connect, until the next connect or disconnect.
// - A connection whose connect succeeded is no connection once it has ended (lost, or disconnected by the
//   application beside the wrapper): `getDelegate` answers none, and so the getters and `getConnectionState`.
// - Destroying the wrapper drops the held connection without disconnecting it.
class ConnectionServiceWrapper : public ConnectionService {
public:
    explicit ConnectionServiceWrapper(Dependencies dependencies);

    ConnectionServiceWrapper(const ConnectionServiceWrapper&) = delete;
    ConnectionServiceWrapper& operator=(const ConnectionServiceWrapper&) = delete;

    // Disconnects the connection held (unless it is NOT_CONNECTED), then connects a new one; the outcome arrives
    // through `callback` before the call returns. Without a callback nothing happens but an error line.
    void connect(const CameraInfo& info, std::string clientName, std::shared_ptr<EventListener> eventListener,
                 std::shared_ptr<StreamListener> streamListener, std::shared_ptr<EAPTPTransport> transport,
                 bool skipInitialisation, std::shared_ptr<ProgressCallback> callback) override;
    // Disconnects and drops the connection held; SUCCESS without one.
    Result disconnect(DisconnectMethod method) override;
    // NOT_CONNECTED without a connection.
    ConnectionState getConnectionState() override;
    std::shared_ptr<MediaService> getMediaService() override;
    std::shared_ptr<SettingService> getSettingService() override;
    std::shared_ptr<ControlService> getControlService() override;
    std::shared_ptr<FileServiceImpl> getFileService() override;
    std::shared_ptr<InfoService> getInfoService() override;
    // The connection held; empty without one, and once a connection that connected has ended.
    virtual std::shared_ptr<ConnectionServiceImpl> getDelegate();

private:
    void _hold(std::shared_ptr<ConnectionServiceImpl> connection);
    // The connection held, whatever its state.
    std::shared_ptr<ConnectionServiceImpl> _held() const;

    // Guards `_connection` and `_connected` alone, for the getters; taken after `_mutex`, never held while a
    // connection runs.
    mutable std::mutex _connectionMutex;
    std::shared_ptr<ConnectionServiceImpl> _connection;
    bool _connected = false; // `_connection`'s connect succeeded
    const Dependencies _dependencies;
    std::mutex _mutex; // serialises connect and disconnect; taken before `_connectionMutex`
};

} // namespace libkavro
