#pragma once

#include "control/ControlServiceImpl.h"
#include "control/IPPTCameraCommands.h"
#include "control/IPPTLiveViewStreamReader.h"
#include "control/IPPTLookTasks.h"
#include "control/IPPTShutterController.h"
#include "control/IPPTStreamWait.h"
#include "control/IPPTStreamWorker.h"
#include "control/NewestValue.h"
#include "foundation/CoalescedRequests.h"
#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"
#include "foundation/Stream.h"
#include "queue/engine/PostponeNeededException.h"
#include "queue/ptp/IPPTOperation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libkavro {

class InfoServiceImpl;
class IPPTConnectionServiceImpl;
class IPPTSettingServiceImpl;
class QCommand;

// The control service of a vendor-PTP connection: live view negotiated through the camera's stream properties,
// a worker that fetches one frame at a time at the camera's rate, and the frames' delivery to the user's
// `StreamListener`.
//
// Guarantees:
// - Every live-view operation answers its callback exactly once: at once on the calling thread when the queue or
//   the connection is gone (OPERATION_FAILED), otherwise from its task's completion on a thread of its own.
// - An enable waits for the camera's stream at most `StreamWaitLimit` from its first park, then answers TIME_OUT;
//   on USB, where no camera event reaches the library, its parked task is resumed every `StreamPollInterval`.
// - At most one frame request is queued at a time. Its answer is handed to the worker, which handles and delivers
//   the frames one at a time on its own thread: no thread is started per frame. None is delivered or counted once
//   `stopStreamWorkerLoop` has returned (unless it is called from the listener itself).
// - `stop` is final: after it no enable, resume or completion starts the worker or delivers a frame, and an enable
//   that completes later answers OPERATION_FAILED.
// - A cancel of a parked enable wakes the stream wait, which ends the enable at once: OPERATION_FAILED.
// - The last live-view request wins: an enable that completes after a later disable starts no worker and answers
//   OPERATION_FAILED; a disable ends a parked enable at once. After a disable no frame is asked for or delivered.
// - The shutter, autofocus and touch focus are the `IPPTShutterController`'s (see there). A disable while a video
//   records stops the recording first and answers once, when both are done.
// - The camera control operations (capture mode, autofocus mode, focus point, remote status, Wi-Fi and pairing) are
//   the `IPPTCameraCommands`' and the looks the `IPPTLookTasks`' (see there); the parked enable is the
//   `IPPTStreamWait`'s.
// - The autofocus state and the self-timer follow the camera's reads of 0xD62C (while the stream worker runs) and
//   0xD627; an answer of the wrong length changes nothing.
// - Completions hold the service weakly: one that runs after the service is gone answers OPERATION_FAILED (the
//   enable) or does nothing.
//
// Ownership: the connection owns the service and may let go of it on any thread at any moment (its library
// object's destructor, a disconnect, a loss). The service holds the connection and the queue weakly. Its threads
// (the stream worker, the stream wait) are `OwnedThread`s that `stop` ends; completions run on threads of their own.
// The rule that lets any of them hold the last owner:
// - A thread of the service that needs the service or the connection locks them at the outermost scope of a pass,
//   before it takes any of the service's locks, and lets go of them only after it has released those locks. So the
//   connection's clean-up, and the service's destructor, never run with a service lock held by the same thread.
// - After letting go, a thread touches only what it shares with the service by its own strong reference (the
//   worker's `StreamRun`): it waits and takes frames there, never on the service. The stream worker ends the
//   service on its own thread at most at the end of a pass, then finds its run stopped and leaves (`stop` detaches
//   it there). The stream wait never holds the service; the destructor joins it.
//
// Threads: any thread may call. Lock order: the worker's lock, then `_frameMutex`, then a run's lock;
// `_sensorSizeMutex` is a leaf lock; the stream wait's locks are its own, taken under none of these. No lock is held
// while the queue, the connection or the listener is called, except `_frameMutex` around a frame's delivery; no thread
// is joined under a lock.
class IPPTControlServiceImpl : public ControlServiceImpl, public std::enable_shared_from_this<IPPTControlServiceImpl> {
public:
    static constexpr std::chrono::milliseconds StreamWaitLimit = IPPTStreamWait::Limit;
    static constexpr std::chrono::milliseconds StreamPollInterval = IPPTStreamWait::PollInterval;
    // The worker's period while the camera has named no frame rate.
    static constexpr std::chrono::milliseconds UnknownRatePeriod{250};

    IPPTControlServiceImpl(std::shared_ptr<IPPTConnectionServiceImpl> connection,
                           std::shared_ptr<StreamListener>& streamListener,
                           std::shared_ptr<InfoServiceImpl>& infoService);
    ~IPPTControlServiceImpl() override;

    TaskHandle enableLiveView(Callback callback) override;
    TaskHandle disableLiveView(Callback callback) override;
    TaskHandle cycleLiveViewZoom(Callback callback) override;
    TaskHandle setZoomedLiveViewCenterPosition(const Point2d& position, Callback callback) override;

    // The looks: see `IPPTLookTasks`.
    TaskHandle listLooks(Callback callback) override;
    TaskHandle uploadLook(const std::string& id, const std::string& name, const std::vector<uint8_t>& lut,
                          const std::vector<uint8_t>& icon, Callback callback) override;
    TaskHandle deleteLook(const std::string& id, Callback callback) override;
    TaskHandle getActiveLook(Callback callback) override;
    TaskHandle setActiveLook(const std::string& id, Callback callback) override;

    TaskHandle pressShutter(Callback callback) override;
    TaskHandle releaseShutter(Callback callback) override;
    // The camera commands: see `IPPTCameraCommands`.
    TaskHandle setFocusPoint(const PointFloat2d& point, Callback callback) override;
    TaskHandle setTouchAFMode(Callback callback) override;
    TaskHandle setAutoAFMode(Callback callback) override;
    TaskHandle setCaptureMode(CaptureMode mode, Callback callback) override;
    TaskHandle setRemoteStatus(RemoteFunction function, RemoteStatus status, Callback callback) override;
    TaskHandle enableWifi(Callback callback) override;
    TaskHandle disableWifi(Callback callback) override;
    TaskHandle enablePairing(Callback callback) override;
    TaskHandle disablePairing(Callback callback) override;
    TaskHandle sendControlConnectionCommand(IPPTControlConnectionCommand command, IPPTControlConnectionService service,
                                            Callback callback);
    void refreshSelfTimerStatus() override;
    void updateAutoFocusState() override;
    // The refresh, unless a read this call queued is still waiting; for the autofocus phase on USB.
    void pollAutoFocusState();
    AutoFocusState getAutoFocusState() const { return _autoFocusState; }
    // The shutter's time; set before the first shutter operation.
    void setShutterTiming(ShutterTiming timing) { _shutterController.setTiming(std::move(timing)); }

    // Ends the live-view stream worker and the stream wait.
    void stop() override;
    void onSupportedStreamChangedEventReceived() override;
    void onEnabledStreamChangedEventReceived() override;
    void onCameraStateChanged(CameraState state) override;
    // Fires the library event while the stream worker runs; otherwise nothing.
    void sendEventIfLiveViewRunning(EventType type);

    // Starts the worker unless it runs; false after `stop`.
    bool startStreamWorkerLoop();
    // Ends the worker: when it returns the worker has ended, unless called on the worker itself (its listener).
    void stopStreamWorkerLoop();

    // The worker's pause for a frame rate: 1000 / fps ms, 1 fps under 1, 1 ms above 1000, 250 ms when unknown.
    static std::chrono::milliseconds framePeriod(int16_t framesPerSecond);
    // The camera's rate in thousandths of a frame per second as whole frames per second, within 16 bits.
    static int16_t framesPerSecond(uint32_t thousandths);

    // Set before the first live-view operation.
    void setTiming(LiveViewTiming timing);

    bool isLiveViewRunning() const { return _liveViewRunning; }
    int16_t getStreamFrameRate() const { return _streamFrameRate; }
    std::optional<std::pair<float, float>> getLiveViewSensorSize() const;
    // The metadata of a parsed frame: the live exposure values and the focus items; empty without a connection or
    // its vendor settings service.
    std::optional<StreamMetadata> buildStreamMetadata(const IPPTLiveViewStreamMetadata& metadata);

private:
    // The handle an enable returns: its cancel also wakes the stream wait.
    class EnableTask;
    using StreamRun = IPPTStreamRun;

    enum class StreamCheck {
        SUPPORTED,
        ENABLED
    };

    // Queues `commands` as one HIGH task on a new handle; `resultOf` turns the task's code into the one answer.
    TaskHandle _queue(std::vector<std::shared_ptr<QCommand>> commands, int32_t tag, Callback callback,
                      std::function<Result(std::weak_ptr<IPPTControlServiceImpl>, QCommandResult::Status)> resultOf);
    // The commands of an enable: the camera's live view on, the stream checked, enabled and checked again, and the
    // stream's frame rate and info read.
    std::vector<std::shared_ptr<QCommand>> _enableCommands(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                           bool video,
                                                           const std::shared_ptr<IPPTStreamWait::Enable>& wait);
    std::shared_ptr<IPPTOperation> _streamCheck(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                IPPTPropCode property, StreamCheck check,
                                                const std::shared_ptr<IPPTStreamWait::Enable>& wait);
    void _checkFrameRate(const IPPTOperationResult& result);
    // Applies the answer of a property read a camera event asked for.
    using ApplyRead = std::function<void(IPPTControlServiceImpl&, const IPPTOperationResult&)>;
    // Reads `property` for a camera event, merged per property in `_eventReads`: `prepare` runs as each read is
    // queued and gives what takes its answer (on a thread of its own when `async`, else on the worker).
    void _readOnEvent(IPPTPropCode property, Priority priority, bool async,
                      std::function<ApplyRead(IPPTControlServiceImpl&)> prepare);
    // Applies the answer of the read with `ticket`, unless a later read's answer was applied already.
    void _onSupportedStreams(const IPPTOperationResult& result, uint64_t ticket);
    void _applySupportedStreams(uint32_t value);
    void _onEnabledStreams(const IPPTOperationResult& result);
    void _setLiveViewRunning(bool running);
    // Starts the worker unless it runs, `stop` has run, or a disable came after `disables` had been counted.
    bool _startStreamWorker(std::optional<uint64_t> disables);

    // The worker's thread: one pass at a time while it holds the service, then the wait on its run alone.
    static void _runStreamWorker(const std::weak_ptr<IPPTControlServiceImpl>& weak,
                                 const std::shared_ptr<StreamRun>& run);
    // One pass: delivers the answered frame, then asks for the next when due. Returns the period to wait, or empty
    // to park until live view runs again.
    std::optional<std::chrono::milliseconds> _streamPass(const std::shared_ptr<StreamRun>& run,
                                                         const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                         QueueServiceImpl& queue);
    void _enqueueStreamOperation(const std::shared_ptr<StreamRun>& run,
                                 const std::shared_ptr<IPPTConnectionServiceImpl>& connection, QueueServiceImpl& queue);
    void _handleFrame(const std::optional<std::vector<uint8_t>>& data, StreamRun& run);
    void _updateRecordingDuration(const IPPTLiveViewStreamMetadata& metadata);
    std::shared_ptr<IPPTSettingServiceImpl> _settingService() const;
    void _registerLiveExposureProperties();
    // Queues one read of the autofocus state while the stream worker runs; false when nothing was queued.
    bool _queueAutoFocusRead(std::function<void()> done);
    void _storeAutoFocusState(const IPPTOperationResult& result);
    void _storeSelfTimer(const IPPTOperationResult& result);

    std::atomic<AutoFocusState> _autoFocusState{AutoFocusState::STANDBY};
    std::atomic<int16_t> _streamFrameRate{-1};
    // The connection this service was built for, as its vendor type.
    const std::weak_ptr<IPPTConnectionServiceImpl> _vendorConnection;
    std::atomic<bool> _liveViewRunning{false};
    // Nanoseconds of the clock when the camera reported a recording stream; INT64_MIN when none.
    std::atomic<int64_t> _recordingStartTime{INT64_MIN};
    const std::shared_ptr<StreamListener> _streamListener;
    // A read of the autofocus state queued by `pollAutoFocusState` waits.
    std::atomic<bool> _autoFocusPollQueued{false};
    // The property reads camera events asked for, one pending per property.
    using EventReads = CoalescedRequests<IPPTPropCode>;
    EventReads _eventReads;
    LiveViewTiming _timing;
    IPPTLookTasks _looks;
    // Holds the recording manager and the shutter controller by reference.
    IPPTCameraCommands _commands;
    // Reads the clock and `_timing`'s pause by reference.
    IPPTStreamWait _streamWait;

    // The worker's start and stop; reads `_timing` by reference.
    IPPTStreamWorker _worker{_timing};

    // Orders the answers to SupportedStreams reads.
    NewestValue _supportedStreams;

    // Guards `_liveViewSensorSize`; a leaf lock.
    mutable LibraryMutex _sensorSizeMutex;
    std::optional<std::pair<float, float>> _liveViewSensorSize;

    // Serialises frame handling: guards `_streamReader`; taken after the worker's lock. Held across the frame's
    // delivery, since the listener reads the reader's image in place; nothing but frame handling takes it.
    LibraryMutex _frameMutex{LibraryMutex::exempt("the listener reads the frame buffer it guards")};
    IPPTLiveViewStreamReader _streamReader;

    // Last, so that it goes first: its destructor waits for a running autofocus phase, which reads this service.
    IPPTShutterController _shutterController;
};

} // namespace libkavro
