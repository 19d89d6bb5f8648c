#pragma once

#include "connection/Dependencies.h"
#include "foundation/Enums.h"
#include "queue/IPPTOperationConnection.h"
#include "queue/Transport.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace libkavro {

// One connection to one camera, the protocol-independent half: its state, its dependencies, the timing of
// its camera traffic and the per-model feature flags. So far it holds what a PTP transaction needs of its
// connection; the connect sequence, the services and the keep-alive worker are added on top of it.
//
// Threads: the task-queue worker, the application's threads and the transport's threads use one connection
// at once. The state, the traffic times and the keep-alive suspension are atomics; the operation counts take
// `_operationCountsMutex`. The dependencies are fixed at construction.
//
// It is what a PTP transaction sees of its connection (IPPTOperationConnection); the protocol's half supplies
// the command channel, the transaction ids and the data-phase flag.
class ConnectionServiceImpl : public IPPTOperationConnection {
public:
    explicit ConnectionServiceImpl(Dependencies dependencies);
    ~ConnectionServiceImpl() override = default;

    ConnectionServiceImpl(const ConnectionServiceImpl&) = delete;
    ConnectionServiceImpl& operator=(const ConnectionServiceImpl&) = delete;

    ConnectionState getConnectionState() override;
    // The event channel of a network connection; empty on USB.
    std::shared_ptr<Transport> getEventTransport() override;
    // Counts how often `key` was asked for on this connection: 1 the first time, then 2, 3, ...
    uint32_t incrementOperationCount(std::string key) override;
    // Ends a connection whose channel to the camera broke: does nothing while DISCONNECTING; otherwise logs
    // "Disconnecting due to connection loss.." and sets DISCONNECTING. Any thread.
    void disconnectOnConnectionLoss() override;

    // True when the flag is configured and its model set is empty or holds the connected camera's model.
    bool isFeatureFlagSet(FeatureFlag flag) const override;
    // The connected camera's model; UNKNOWN until the camera's details are known.
    CameraModel getCameraModel() const;
    const Dependencies& getDependencies() const { return _dependencies; }
    std::shared_ptr<USBCameraDelegate> getUSBDelegate() const override { return _dependencies.usbDelegate; }

    // The time of the last exchange with the camera, for the keep-alive worker.
    void updateLastCommunicationTime() override;
    int64_t getTimeSinceLastCommunication() const;

    // While suspended, silence does not end the connection. Set and cleared around a PTP transaction built
    // to suspend it.
    void setKeepAliveTimeoutSuspended(bool suspended) override { _keepAliveTimeoutSuspended = suspended; }
    bool isKeepAliveTimeoutSuspended() const { return _keepAliveTimeoutSuspended; }

protected:
    std::atomic<bool> _keepAliveTimeoutSuspended{false};
    const Dependencies _dependencies;
    std::atomic<ConnectionState> _state{ConnectionState::NOT_CONNECTED};
    std::mutex _operationCountsMutex; // guards `_operationCounts`; a leaf lock
    std::map<std::string, uint32_t> _operationCounts;
    std::shared_ptr<Transport> _eventTransport;
    std::atomic<int64_t> _lastCommunicationTime{0};
};

} // namespace libkavro
