#pragma once

#include "connection/ConnectionService.h"
#include "connection/ConnectionServices.h"
#include "connection/Dependencies.h"
#include "connection/KeepAliveWorker.h"
#include "foundation/CameraConfiguration.h"
#include "foundation/Enums.h"
#include "foundation/Events.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "foundation/Stream.h"
#include "queue/ptp/IPPTOperationConnection.h"
#include "queue/ptp/Transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace libkavro {

class EventService;
class InfoService;
class IPPTInfoServiceImpl;
class QTask;
class QueueServiceImpl;

// The camera of one connection, as the connection keeps it.
struct ConnectedCamera {
    std::string name;
    std::string address;
    Protocol protocol = Protocol::IPPT;
    CameraConfiguration cameraConfiguration;
    bool cable = false; // connected over USB
};

// What a connect publishes for the rest of the connection to find: the services, the event channel, the
// listeners and the connected camera. Empty until a connect fills them.
struct ConnectionSlots {
    std::shared_ptr<MediaService> mediaService;
    std::shared_ptr<SettingService> settingService;
    std::shared_ptr<QueueServiceImpl> queueService;
    std::shared_ptr<ControlService> controlService;
    std::shared_ptr<EventService> eventService;
    std::shared_ptr<IPPTInfoServiceImpl> infoService;
    std::shared_ptr<Transport> eventTransport;
    std::shared_ptr<EventListener> eventListener;
    std::shared_ptr<StreamListener> streamListener;
    ConnectedCamera connectedCamera;
};

// One connection to one camera, the protocol-independent half: its state, its services and listeners, the
// connected camera, the timing of its camera traffic, the keep-alive worker and the reaction to a lost camera.
// Always owned by a shared pointer (services, transactions and the keep-alive worker hold it weakly).
//
// Guarantees:
// - One loss, one teardown: `disconnectOnConnectionLoss` enters DISCONNECTING by one compare-exchange; while
//   the state is DISCONNECTING or a clean-up still runs, further reports do nothing. The winner cleans up,
//   keeping the connection alive for its own run, and then tells the event listener (CAMERA_CONNECTION_LOST) on a
//   completion thread: the reporter may be the task queue's worker, which a listener that waits must not hold.
//   A report after the clean-up has ended counts as a new loss.
// - A disconnect asked while the connection ends without it (a loss's clean-up under way, an ended connect) answers
//   once that clean-up has closed the channels and ended the connection's threads, or once
//   `Timing::disconnectGrace` has passed and what the clean-up waits for was ended (`awaitEnding`). Made on one of
//   the library's threads (which the clean-up may be joining), inside a clean-up or under a library lock, it
//   answers at once.
// - The loss is told once, and before such a disconnect answers: its listener call has begun on its completion
//   thread (the disconnect never waits for the listener to return). Past the grace, with the clean-up still held,
//   the disconnect tells it instead of the clean-up. So a connect made after the answer never meets the loss of
//   the connection before it.
// - `cleanUp` closes both channels of a network connection first, so that no read of either waits for the camera
//   (a worker in a trickled read fails at once and answers its task), then stops the event service, the control
//   service and the task queue, and then drops the task queue:
//   the services hold it weakly, so every accepted read is answered (OPERATION_FAILED for those the queue never
//   ran) and later reads find no queue and answer at once.
// - A busy camera's retries (`waitBeforeRetry`) end once the state leaves connecting and connected: every change
//   out of them (a disconnect, a loss, an ended connect, a clean-up) wakes their wait.
// - No thread joins itself or is left joinable: the keep-alive worker (KeepAliveWorker) holds the connection
//   weakly, ends within one pass once the connection is NOT_CONNECTED, is joined by
//   `cleanUp`, `waitForKeepaliveThread` and the destructor when they run on another thread, and detached when they
//   run on the worker itself.
//
// Threads: every operation may be called from any thread. The state, the traffic times, the last operation's
// duration and the keep-alive flags are atomics; the service, queue and listener pointers, the event channel and
// the connected camera (`_slots`) are published under `_servicesMutex`; the operation counts under
// `_operationCountsMutex`. The dependencies are fixed at construction. No lock is held while a service, a listener or a
// thread is called.
//
// It is what a PTP transaction sees of its connection (IPPTOperationConnection); the protocol's half supplies
// the command channel, the transaction ids and the data-phase flag.
class ConnectionServiceImpl : public ConnectionService,
                              public IPPTOperationConnection,
                              public std::enable_shared_from_this<ConnectionServiceImpl> {
public:
    explicit ConnectionServiceImpl(Dependencies dependencies);
    // Cleans up (this class's part only) and joins the keep-alive worker.
    ~ConnectionServiceImpl() override;

    ConnectionServiceImpl(const ConnectionServiceImpl&) = delete;
    ConnectionServiceImpl& operator=(const ConnectionServiceImpl&) = delete;

    // Runs the connect sequence on the calling thread and reports its outcome through `callback` exactly once,
    // before it returns: `succeed(100)`, or `fail` with the code and message of the failure. An exception that
    // escapes the sequence ends the attempt like an abort: cleaned up and reported with its code
    // (CONNECTION_FAILED unless it is a LibkavroException) and text.
    void connect(const CameraInfo& info, std::string clientName, std::shared_ptr<EventListener> eventListener,
                 std::shared_ptr<StreamListener> streamListener, std::shared_ptr<EAPTPTransport> transport,
                 bool skipInitialisation, std::shared_ptr<ProgressCallback> callback) override;
    // The connect sequence itself, reporting percentages through `progress`; called only by `connect`.
    virtual Result connectWithProgress(const CameraInfo& info, const std::string& clientName,
                                       std::shared_ptr<EventListener> eventListener,
                                       std::shared_ptr<StreamListener> streamListener,
                                       std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                                       const std::function<void(int)>& progress) = 0;
    ConnectionState getConnectionState() override;
    std::shared_ptr<MediaService> getMediaService() override;
    std::shared_ptr<SettingService> getSettingService() override;
    std::shared_ptr<ControlService> getControlService() override;
    std::shared_ptr<FileServiceImpl> getFileService() override;
    std::shared_ptr<InfoService> getInfoService() override;
    // Logs "Aborting connection attempt due an error: <text>", cleans up and returns the code with the text.
    virtual Result abortConnect(ResultCode code, const std::string& text);
    // Ends the connection's activity: NOT_CONNECTED, the event channel closed, then the event service, the control
    // service and the task queue stopped, the keep-alive worker ended and the task queue dropped.
    virtual void cleanUp();
    // Returns once no clean-up runs, the state has left DISCONNECTING and a loss found has begun to be told: at once
    // when nothing is ending, and on a thread the clean-up may wait for (see the class comment). Past
    // `Timing::disconnectGrace` it runs `pastGrace` (which ends what the clean-up waits on: the channels, the USB
    // transport), tells a loss the clean-up has not told yet, and returns once that telling has begun.
    void awaitEnding(const std::function<void()>& pastGrace);
    virtual std::shared_ptr<QueueServiceImpl> getQueueService();
    virtual std::shared_ptr<EventService> getEventService();
    // Counts how often `key` was asked for on this connection: 1 the first time, then 2, 3, ...
    uint32_t incrementOperationCount(std::string key) override;
    // The event channel of a network connection; empty on USB.
    std::shared_ptr<Transport> getEventTransport() override;
    // Hands the event to the event service; without one, nothing happens.
    virtual void fireEvent(EventType type, std::optional<std::string> message = std::nullopt,
                           std::optional<LoadingProgressInfo> progress = std::nullopt);
    // Whether the settings database knows `model` and, with the firmware check on, whether `firmware` lies within
    // its limits: SUCCESS, CAMERA_MODEL_NOT_SUPPORTED, FIRMWARE_TOO_OLD ("min supported: <minimum>") or
    // FIRMWARE_TOO_NEW ("max supported: <maximum>"). The second argument is not used.
    virtual Result validateCameraTypeAndFirmware(const std::string& model, const std::optional<std::string>& unused,
                                                 const std::optional<std::string>& firmware);
    virtual std::shared_ptr<IPPTInfoServiceImpl> getInfoServiceImpl();
    // Queues one keep-alive task unless the queue already holds one.
    virtual void enqueueKeepAliveTask();
    virtual std::shared_ptr<QTask> createKeepAliveTask() = 0;
    virtual void setListener(std::shared_ptr<EventListener> eventListener,
                             std::shared_ptr<StreamListener> streamListener);
    // Starts a new record of the connected camera: name, address and protocol of `info`, an empty
    // configuration, and `cable` as the info's USB flag.
    virtual void storeCameraInfo(const CameraInfo& info);

    // The keep-alive worker (network road): asks for a keep-alive at once and then at most every `interval`,
    // never while one is queued, and reports a connection loss after `timeout` of silence unless an operation
    // suspended the time-out. A second start while one runs is logged and ignored. It reads the clock of the
    // dependencies' `Timing` and looks every `keepAlivePass`.
    void startKeepAliveWorker(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
    // Ends and joins the keep-alive worker (detaches it when called on the worker itself).
    void waitForKeepaliveThread();
    // The time of the last exchange with the camera, for the keep-alive worker.
    void updateLastCommunicationTime() override;
    int64_t getTimeSinceLastCommunication() const;
    // The same, at `now` of the dependencies' clock.
    int64_t getTimeSinceLastCommunication(Timing::Clock::time_point now) const;
    // Ends a connection whose channel to the camera broke (see the class comment). Any thread.
    void disconnectOnConnectionLoss() override;

    // The connected camera's model as the device-info service found it; UNKNOWN before that service exists.
    CameraModel getCameraModel() const;
    std::string getCameraName() const;
    std::string getCameraAddress() const;
    Protocol getCameraProtocol() const;
    CameraConfiguration getCameraConfig() const;
    // One flag of the configuration, without copying it (asked once per object of a listing).
    bool hasCameraFlag(CameraFlag flag) const;
    bool isCableConnection() const;
    // True when the flag is configured and its model set is empty or holds the connected camera's model.
    bool isFeatureFlagSet(FeatureFlag flag) const override;
    const Dependencies& getDependencies() const { return _dependencies; }
    std::shared_ptr<USBCameraDelegate> getUSBDelegate() const override { return _dependencies.usbDelegate; }
    std::chrono::milliseconds getBusyRetryDelay() const override { return _dependencies.timing.busyRetryDelay; }
    std::chrono::milliseconds getReceiveTimeout() const override { return _dependencies.timing.receiveTimeout; }
    DataPhaseBounds getDataPhaseBounds() const override;
    Timing::Clock::time_point readClock() const override { return _dependencies.timing.readNow(); }
    bool waitBeforeRetry(std::chrono::milliseconds delay) override;

    // While suspended, silence does not end the connection. Set and cleared around a PTP transaction built
    // to suspend it.
    void setKeepAliveTimeoutSuspended(bool suspended) override { _keepAliveTimeoutSuspended = suspended; }
    bool isKeepAliveTimeoutSuspended() const { return _keepAliveTimeoutSuspended; }
    // Milliseconds the last PTP transaction took; 0 before the first.
    void setLastOperationDuration(int64_t milliseconds) override { _lastOperationDuration = milliseconds; }
    int64_t getLastOperationDuration() const { return _lastOperationDuration; }

protected:
    // Publishes the services a connect made; empty pointers leave a slot as it is.
    void _setQueueService(std::shared_ptr<QueueServiceImpl> queueService);
    void _setInfoService(std::shared_ptr<IPPTInfoServiceImpl> infoService);
    void _setEventService(std::shared_ptr<EventService> eventService);
    void _setMediaService(std::shared_ptr<MediaService> mediaService);
    void _setSettingService(std::shared_ptr<SettingService> settingService);
    void _setControlService(std::shared_ptr<ControlService> controlService);
    void _setEventTransport(std::shared_ptr<Transport> eventTransport);
    void _setCameraConfiguration(CameraConfiguration configuration);

    std::atomic<bool> _keepAliveTimeoutSuspended{false};
    const Dependencies _dependencies;
    std::atomic<ConnectionState> _state{ConnectionState::NOT_CONNECTED};
    // Guards `_slots` and what a subclass publishes beside them. A leaf lock: taken after any lock of the caller, and
    // nothing is called while it is held.
    mutable LibraryMutex _servicesMutex;
    ConnectionSlots _slots;
    LibraryMutex _operationCountsMutex; // guards `_operationCounts`; a leaf lock
    std::map<std::string, uint32_t> _operationCounts;
    std::atomic<int64_t> _lastOperationDuration{0};
    // The time of the last exchange, in ticks of `Timing::Clock` since its epoch.
    std::atomic<Timing::Clock::rep> _lastCommunicationTime{0};
    KeepAliveWorker _keepAliveWorker;
    // Clean-ups under way; a loss reported meanwhile counts as reported during DISCONNECTING.
    std::atomic<int> _cleanUpsRunning{0};
    // Whether a clean-up runs or is about to (DISCONNECTING), or a loss found has not begun to be told: what
    // `awaitEnding` waits out.
    bool _endingUnderWay() const;
    // Wakes `awaitEnding`: called wherever a clean-up ends or the state leaves DISCONNECTING without one.
    void _wakeEndingWaiters();
    // Hands the loss kept for telling to a completion thread, unless a disconnect past the grace has already.
    void _postUntoldLoss();
    // Called by the loss's telling on its thread, before the listener: counts it out and wakes `awaitEnding`.
    void _lossTellingBegins();
    // Guards `_untoldLoss` and the changes of `_lossesUntold`, and the wait on `_endingSettled`; a leaf lock.
    LibraryMutex _endingMutex;
    LibraryCondition _endingSettled;
    // The loss's telling, from the moment the loss is found until the clean-up's end, or a disconnect past the grace,
    // posts it.
    std::function<void()> _untoldLoss;
    // Tellings of a loss kept or posted whose listener call has not begun; read without the lock for a first look.
    std::atomic<int> _lossesUntold{0};

    // Wakes the busy retries' waits: called wherever the state leaves connecting and connected.
    void _wakeRetries();
    LibraryMutex _retryMutex; // guards nothing but the wait on `_stateLeft`; a leaf lock
    LibraryCondition _stateLeft;
};

} // namespace libkavro
