#pragma once

#include "foundation/Enums.h"
#include "queue/ptp/CommandChannelWatch.h"
#include "queue/ptp/PtpIpReceiveBuffer.h"
#include "queue/ptp/Transport.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace libkavro {

// What a PTP transaction needs of the connection it runs on, and nothing more: its channels, its transaction
// ids, its traffic and keep-alive bookkeeping, and the way to drop it when the camera is lost. Declared here so
// that the task engine and the transaction stay below the connection; the connection implements it.
//
// Guarantees an implementation gives:
// - Every call may come from any thread, also while other transactions on other threads and the connection's
//   own threads (keep-alive, event reader, the application) use the same connection.
// - `getNextTransactionId` never hands out one id twice: 0, 1, 2, ... in the order drawn.
// - `disconnectOnConnectionLoss` may be called any number of times from any number of threads; the connection
//   is dropped once, the later calls do nothing. It is called from inside a running transaction, so it must
//   not wait for that transaction (nor for the queue worker running it) to end.
// - The USB delegate is fixed for the connection's life. The transports, the data-phase flag and the camera
//   model behind the feature flags are set by the connect sequence, before the transactions that need them;
//   a transaction copes with an empty transport.
// - `incrementOperationCount` counts exactly: concurrent calls for one key return distinct counts.
//
// Ownership: transactions hold the connection only weakly (an operation that outlives it fails with
// "Connection service expired"), so nothing here may assume a transaction keeps it alive.
class IPPTOperationConnection {
public:
    virtual ~IPPTOperationConnection() = default;

    virtual ConnectionState getConnectionState() = 0;
    // The command channel of a network connection; empty on USB.
    virtual std::shared_ptr<Transport> getCommandTransport() = 0;
    // The event channel of a network connection, where a cancel goes; empty on USB.
    virtual std::shared_ptr<Transport> getEventTransport() = 0;
    // The application's USB transport; when set, every PTP transaction goes through it.
    virtual std::shared_ptr<USBCameraDelegate> getUSBDelegate() const = 0;

    // The next PTP transaction id.
    virtual uint32_t getNextTransactionId() = 0;
    // Whether operation requests on the network road use the standard data-phase values.
    virtual bool getRequestDataPhaseFlag() const = 0;
    virtual bool isFeatureFlagSet(FeatureFlag flag) const = 0;

    // Counts how often `key` was asked for on this connection: 1 the first time, then 2, 3, ... Protocol
    // recording numbers its files with it.
    virtual uint32_t incrementOperationCount(std::string key) = 0;
    // Stamps the time of the last exchange with the camera, for the keep-alive worker.
    virtual void updateLastCommunicationTime() = 0;
    // While suspended, silence does not end the connection.
    virtual void setKeepAliveTimeoutSuspended(bool suspended) = 0;
    // Milliseconds the last PTP transaction took, on either road.
    virtual void setLastOperationDuration(int64_t milliseconds) = 0;
    // Ends a connection whose channel to the camera broke.
    virtual void disconnectOnConnectionLoss() = 0;
    // How long a transaction the camera answered busy waits before it is sent again.
    virtual std::chrono::milliseconds getBusyRetryDelay() const = 0;
    // How long a network transaction that names no wait of its own waits for the camera's next bytes.
    virtual std::chrono::milliseconds getReceiveTimeout() const = 0;
    // How long a data phase on the network road may take, whatever the camera sends.
    virtual DataPhaseBounds getDataPhaseBounds() const = 0;
    // The connection's clock, which its judges of the camera read (the steady clock unless a test injects one).
    virtual std::chrono::steady_clock::time_point readClock() const = 0;
    // Waits `delay` before a busy camera is asked again. False at once, or as soon as it happens, when the
    // connection has left the states in which a transaction is retried (connecting and connected): a disconnect or
    // a loss never waits for a busy camera's retries.
    virtual bool waitBeforeRetry(std::chrono::milliseconds delay) = 0;

    // One transaction at a time on the network road's command channel, from its request to its response: the
    // queue's worker and the steps a connect or disconnect runs on its caller's thread would otherwise read each
    // other's answers and wait for ever. Taken before the locks a transaction's own steps take; recursive, because
    // a connection lost mid-transaction reports the loss on that thread, and its listener may act on it there.
    std::recursive_mutex commandChannelMutex;
    // What the command channel has received and no transaction has parsed yet; guarded by `commandChannelMutex`.
    PtpIpReceiveBuffer commandReceiveBuffer;
    // The transaction that holds the command channel, as its judges see it; written by that transaction only.
    CommandChannelWatch commandWatch;
};

} // namespace libkavro
