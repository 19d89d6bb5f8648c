#pragma once

#include "connection/ConnectionServiceImpl.h"
#include "connection/IPPTDeviceInfo.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/LibraryMutex.h"
#include "queue/ptp/IPPTOperation.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

class IPPTControlServiceImpl;
class IPPTMediaServiceImpl;
class IPPTSettingServiceImpl;
struct CreatedControlService;
struct CreatedMediaService;
struct CreatedSettingService;

// The one parameter of KAOpenSession and KACloseSession: the vendor session's fixed 16-bit value.
inline constexpr uint32_t IPPTVendorSessionParameter = 0x4B56;
// How long one channel's transport may take to connect, the command channel's and the event channel's alike.
inline constexpr int TransportConnectTimeoutMs = 5000;

// The connection of a camera that speaks PTP with the vendor extension: the PTP side of a connection, which
// every PTP transaction asks for its command channel and its transaction ids, and which keeps the camera's
// device info. Always held by shared pointer (transactions and services keep it weakly).
//
// It hands out the vendor services a connect made as their own classes too (`getIPPTSettingService`, ...): the
// vendor services reach one another through those, never by casting a face the connection hands out.
//
// Threads: transaction ids are drawn atomically, so operations run from several threads at once never share
// an id. The device info is replaced whole under `_deviceInfoMutex` and read as a copy; the command channel and
// the vendor services are published under the services' lock; the special-behaviour flags are set before the
// services exist.
class IPPTConnectionServiceImpl : public ConnectionServiceImpl {
public:
    explicit IPPTConnectionServiceImpl(Dependencies dependencies);

    // The connect sequence: the USB road when the camera info's USB flag is set, else the network road over the
    // transport factory's channels. Every PTP operation runs on the calling thread. The state ends CONNECTED
    // only on SUCCESS: a connection lost or torn down meanwhile ends the attempt with CONNECTION_FAILED, and a
    // USB transport that refuses to connect leaves NOT_CONNECTED with the transport's result. On the network road
    // the keep-alive worker judges silence from the handshake on: a camera that sends nothing whole for a
    // transaction's silence while that transaction of the connect waits fails the connect (see KeepAliveWorker). The
    // whole run ends within `Timing::connectDeadline`, whatever the camera sends: past it the attempt is ended as
    // `endConnectAttempt` ends it, and answers TIME_OUT naming the deadline, whatever step it cut.
    Result connectWithProgress(const CameraInfo& info, const std::string& clientName,
                               std::shared_ptr<EventListener> eventListener,
                               std::shared_ptr<StreamListener> streamListener,
                               std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                               const std::function<void(int)>& progress) override;
    // When CONNECTED: closes the vendor session (and, without a USB transport, the PTP session), ignoring the
    // camera's answers, and cleans up. Otherwise sends nothing, and answers once a clean-up under way (a loss's) has
    // ended, within `Timing::disconnectGrace`, and the loss has begun to be told (`awaitEnding`). Always SUCCESS. The
    // closing transactions wait behind a request in flight at most `Timing::disconnectGrace` in all, on either road:
    // then the USB transport is disconnected, or the network road's channels are closed (DeadlineWatch), so that they
    // and the request fail at once; busy retries end as the state leaves CONNECTED. Must not be called holding the USB
    // transport's request lock.
    Result disconnect(DisconnectMethod method) override;
    // Ends a connect under way, from any thread, so that it fails at once whatever the camera sends or withholds:
    // the state leaves CONNECTING for DISCONNECTING (no loss is reported), the channels (or the USB transport) are
    // closed, also those the connect makes afterwards, and the connect answers CONNECTION_FAILED; called before the
    // connect starts, it fails that connect. Nothing happens to a connection that is connected or disconnecting. The
    // transports' `close` and `disconnect` run on the calling thread.
    void endConnectAttempt();

    // Forgets the session, disconnects the USB transport (its answer is ignored) and closes the command channel,
    // then the common clean-up.
    void cleanUp() override;
    // KAKeepSessionActive as the one command of a HIGH task tagged KEEP_ALIVE; not queued here. Empty without a
    // task queue.
    std::shared_ptr<QTask> createKeepAliveTask() override;
    // The command channel of a network connection; empty on USB.
    std::shared_ptr<Transport> getCommandTransport() override;
    // The next PTP transaction id: 0, 1, 2, ... in the order drawn.
    uint32_t getNextTransactionId() override;

    // Whether the camera listed `code` among its operations; false before the device info is read.
    bool isOperationSupported(IPPTOpCode code) const;
    // Replaces the device info with the dataset in `bytes`. A dataset that does not parse throws
    // LibkavroException DATA_INVALID and leaves the previous device info as it was.
    void setDeviceInfoData(std::span<const uint8_t> bytes);
    IPPTDeviceInfo getDeviceInfo() const;
    // With a tool service, sets both special-behaviour flags to whether the model is one of models 23 to 28.
    void determineSpecialCameraBehaviour(const std::string& modelName);

    // Whether operation requests on the network road use the standard data-phase values.
    bool getRequestDataPhaseFlag() const override { return _requestDataPhaseFlag; }
    // Whether the setting service writes vendor property 0xD010 as a 32-bit unsigned value.
    bool getPropertyD010AsUint32() const { return _propertyD010AsUint32; }

    std::shared_ptr<IPPTConnectionServiceImpl> sharedIPPT() {
        return std::static_pointer_cast<IPPTConnectionServiceImpl>(shared_from_this());
    }

    // The objects `getMediaService`, `getSettingService` and `getControlService` hand out, as their vendor classes;
    // empty until the connect has made them. Any thread.
    std::shared_ptr<IPPTMediaServiceImpl> getIPPTMediaService() const;
    std::shared_ptr<IPPTSettingServiceImpl> getIPPTSettingService() const;
    std::shared_ptr<IPPTControlServiceImpl> getIPPTControlService() const;

protected:
    // Publishes a service the connect made, under its face and as its vendor class at once.
    void _publish(const CreatedMediaService& media);
    void _publish(const CreatedSettingService& settings);
    void _publish(const CreatedControlService& control);
    // The services of a connect that need the device info: the task queue (started), then the device-info service
    // for the connected camera, whose details give the camera configuration. Throws std::invalid_argument without
    // a tool service.
    void _startQueueAndInfoService();
    // A new task queue, started and published.
    std::shared_ptr<QueueServiceImpl> _startQueueService();
    void _setCommandTransport(std::shared_ptr<Transport> commandTransport);
    // The PTP/IP initialisation of the command channel and then the event channel, within one deadline; the abort
    // text on failure.
    std::optional<std::string> _initialisePtpIp(Transport& commandTransport);

    std::atomic<bool> _requestDataPhaseFlag{false};
    std::atomic<bool> _propertyD010AsUint32{false};
    mutable LibraryMutex _deviceInfoMutex; // guards `_deviceInfo`; a leaf lock
    IPPTDeviceInfo _deviceInfo;
    std::shared_ptr<Transport> _commandTransport; // published under `_servicesMutex`
    // The same objects as the faces in `_slots`, published with them under `_servicesMutex`.
    std::shared_ptr<IPPTMediaServiceImpl> _ipptMediaService;
    std::shared_ptr<IPPTSettingServiceImpl> _ipptSettingService;
    std::shared_ptr<IPPTControlServiceImpl> _ipptControlService;
    std::atomic<uint32_t> _sessionId{0}; // written by the connect, cleared by a clean-up on any thread
    // Set by `endConnectAttempt`, under `_servicesMutex`; a channel published afterwards is closed at once.
    bool _connectEnded = false;
    std::atomic<uint32_t> _transactionId{0};

private:
    // The steps of `connectWithProgress`.
    Result _connectSteps(const CameraInfo& info, std::shared_ptr<EventListener> eventListener,
                         std::shared_ptr<StreamListener> streamListener, std::shared_ptr<EAPTPTransport> transport,
                         bool skipInitialisation, const std::function<void(int)>& progress);
    // The transport reached and, over the network, the PTP/IP handshake made; the result to end with on failure.
    std::optional<Result> _reachCamera(const std::shared_ptr<EAPTPTransport>& transport, bool usb,
                                       bool skipInitialisation);
    // The device info read and checked, the sessions opened and the camera id told to the file store.
    std::optional<Result> _identifyCamera(bool usb);
    // The setting, control and event services made and published once the media are listed.
    void _startServicesAfterListing(const ServiceFactory& factory,
                                    const std::shared_ptr<IPPTInfoServiceImpl>& infoService,
                                    std::shared_ptr<EventListener> eventListener,
                                    std::shared_ptr<StreamListener> streamListener, bool usb, bool skipInitialisation);
    // CONNECTED unless a loss came first, and the keep-alive the road asks for.
    Result _finishConnect(const std::shared_ptr<EAPTPTransport>& transport, bool usb, bool skipInitialisation);
    bool _connectWasEnded() const;
    // Set when the connect deadline ended the attempt under way.
    std::atomic<bool> _connectDeadlinePassed{false};
    // One PTP operation, run on the calling thread.
    std::shared_ptr<IPPTOperationResult> _runNow(IPPTOpCode code, std::vector<uint32_t> arguments = {},
                                                 std::vector<uint8_t> payload = {});
    // OpenSession 1045, the vendor session and external shooting; refusals are logged only.
    void _openUsbSessions();
    // Tries session ids 1042 to 1051 until one opens (then recorded in `_sessionId`), or the connection is torn
    // down meanwhile; the abort text when none opened.
    std::optional<std::string> _openNetworkSession();
    // The connection's event service, the one place it is made.
    std::shared_ptr<EventService> _createEventService(std::shared_ptr<EventListener> listener,
                                                      const CreatedSettingService& settings);
};

} // namespace libkavro
