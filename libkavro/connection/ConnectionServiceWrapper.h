#pragma once

#include "connection/ConnectionService.h"
#include "connection/Dependencies.h"
#include "foundation/LibraryMutex.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace libkavro {

class ConnectionServiceImpl;

// The connection entry the library object hands to the application. It outlives every single connection: it
// holds at most one, replaces it on every connect and forwards the service getters to it.
//
// Guarantees:
// - `connect` and `disconnect` never overlap: each claims the entry for its whole run, camera traffic included,
//   and an application thread that finds it claimed waits for the run to end. A disconnect that finds a connect
//   under way first ends it (`IPPTConnectionServiceImpl::endConnectAttempt`: its channels or USB transport are
//   closed, and it fails at once with CONNECTION_FAILED), so the user's way out never waits for a camera that holds
//   the connect. No lock is held while a run talks to the camera, joins the connection's threads or delivers to the
//   application.
// - A call never waits for itself. Made on the thread of the run (from a connect's progress) or on one of the
//   library's threads (a listener, a frame, an event: the run may be joining it), it does not wait: a disconnect
//   beside a disconnect joins it and answers SUCCESS at once (the running one ends the connection); a disconnect
//   beside a connect answers CONNECTING; a connect beside either fails with CONNECTION_FAILED. Each call
//   answers once.
// - A connect's final update is delivered after the run has ended, before `connect` returns: from it the
//   application may connect or disconnect again.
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

    // Disconnects the connection held (one ending without a disconnect: once its clean-up is done, as a disconnect
    // waits for it), then connects a new one; the outcome arrives through `callback` before the call returns.
    // Without a callback nothing happens but an error line.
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
    enum class Run {
        NONE,
        CONNECT,
        DISCONNECT,
    };

    // Claims the entry for `run`, waiting while another run holds it; NONE once claimed. Without waiting it
    // answers the run in progress when waiting could wait for itself (see the class comment).
    Run _claim(Run run);
    void _endRun();
    // Whether a disconnect asked the connect in progress to end.
    bool _connectEndAsked();
    // The connect's run, with the entry claimed; reports through `callback`.
    void _connectClaimed(const CameraInfo& info, std::string clientName, std::shared_ptr<EventListener> eventListener,
                         std::shared_ptr<StreamListener> streamListener, std::shared_ptr<EAPTPTransport> transport,
                         bool skipInitialisation, const std::shared_ptr<ProgressCallback>& callback);
    void _hold(std::shared_ptr<ConnectionServiceImpl> connection);
    // The connection held, whatever its state.
    std::shared_ptr<ConnectionServiceImpl> _held() const;

    // Guards `_connection` and `_connected` alone, for the getters; a leaf lock, never held while a connection
    // runs.
    mutable LibraryMutex _connectionMutex;
    std::shared_ptr<ConnectionServiceImpl> _connection;
    bool _connected = false; // `_connection`'s connect succeeded
    const Dependencies _dependencies;
    // Guards `_running` and `_runner`, the claim that serialises connect and disconnect; a leaf lock, held only
    // to read or change the claim and while waiting on `_idle` for it.
    LibraryMutex _runMutex;
    LibraryCondition _idle; // signalled when a run ends
    Run _running = Run::NONE;
    std::thread::id _runner;  // the thread of the run in progress
    bool _endConnect = false; // a disconnect asked the connect in progress to end
};

} // namespace libkavro
