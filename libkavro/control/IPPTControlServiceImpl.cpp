/*
 * Turns live-view requests into tasks of PTP operations for the command queue, and the camera's
 * stream events back into live view state and library events. An enable queues toggle, check,
 * write, check and reads as one task; a check that finds no live-view stream yet throws to
 * postpone the task, and its handle is parked in `_streamWait`. A camera event then queues a fresh
 * property read whose answer takes the parked handle and resumes it. When the task succeeds, its
 * completion marks live view as running and starts the stream worker, unless a disable or `stop`
 * came in between. Callbacks and lambdas hold the service weakly, so queued work does not keep it
 * alive.
 */
#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/InfoServiceImpl.h"
#include "control/ControlAnswers.h"
#include "foundation/IPPTStreamType.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace libkavro {

using control_answers::answerAtOnce;
using control_answers::failedResult;
using control_answers::operationOf;
using control_answers::Prefix;
using control_answers::succeeded;

namespace {

// The live properties read again whenever live view starts or the camera state changes.
constexpr std::array<IPPTPropCode, 4> LiveExposureProperties{IPPTPropCode::LiveExposureTime,
                                                             IPPTPropCode::LiveSensitivity, IPPTPropCode::LiveAperture,
                                                             IPPTPropCode::ExposureBiasCompensation};

// Least significant byte first, the order `uint32Of` reads back: 0x00000102 becomes {2, 1, 0, 0}.
// Each cast keeps the low eight bits of the shifted value.
std::vector<uint8_t> uint32Bytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Callers check that the data has exactly four bytes before they come here; this function does no
// length check of its own.
uint32_t uint32Of(const std::vector<uint8_t>& data) {
    RawDataReader reader(data, LSB_FIRST);
    return reader.getUint32();
}

// The 32-bit value of a streams property read, or nothing after the error line (`failedText` when the read failed);
// logs the change.
std::optional<uint32_t> streamsValue(const IPPTOperationResult& result,
                                     const std::weak_ptr<ConnectionServiceImpl>& weakConnection,
                                     std::string_view failedText, std::string_view property) {
    const auto* data = result.dataIfSucceeded();
    if (!data) {
        // A read cut off by the connection's end is no error of the camera's.
        const auto connection = weakConnection.lock();
        // A connection object that is already gone counts as not connected, so a read that fails
        // during tear-down is logged at debug level. While the connection is up or still indexing
        // media, the same failure is logged as an error, unless the read was cancelled.
        const ConnectionState state = connection ? connection->getConnectionState() : ConnectionState::NOT_CONNECTED;
        const bool ending = result.status == QCommandResult::Status::CANCELLED ||
                            (state != ConnectionState::CONNECTED && state != ConnectionState::MEDIA_INDEXING);
        logMessage(ending ? LogLevel::DEBUG : LogLevel::ERROR, std::string(Prefix) + std::string(failedText),
                   DefaultLogTag);
        return std::nullopt;
    }
    // The read succeeded, but with the connection gone there is nothing left to apply the value
    // to, so it is dropped like a failed one.
    if (!weakConnection.lock()) {
        LogStream::error(DefaultLogTag) << Prefix << "connection service nullptr";
        return std::nullopt;
    }
    if (data->size() != 4) {
        LogStream::error(DefaultLogTag) << Prefix << "bad response from GetDeviceProp for the " << property
                                        << " property, we only received " << data->size() << " bytes";
        return std::nullopt;
    }
    const uint32_t value = uint32Of(*data);
    LogStream::debug(DefaultLogTag) << Prefix << property << " changed to " << value;
    return value;
}

} // namespace

// Wraps the queue's own handle and shares the `Enable` record with the stream checks and the
// completion of the same enable. The service is held weakly: a caller may keep the handle for as
// long as it likes without keeping the service alive.
class IPPTControlServiceImpl::EnableTask final : public Task {
public:
    EnableTask(TaskHandle task, std::weak_ptr<IPPTControlServiceImpl> service,
               std::shared_ptr<IPPTStreamWait::Enable> wait)
        : _task(std::move(task)), _service(std::move(service)), _wait(std::move(wait)) {}
    Priority getPriority() const override { return _task->getPriority(); }
    // Marks the queued task first, so that the stream wait, once woken, ends it as cancelled.
    void cancel() override {
        _task->cancel();
        // Set before the wake, so that the woken wait finds the flag. If the service is already
        // gone, marking the task and the flag is all a cancel does.
        _wait->cancelled = true;
        if (const auto service = _service.lock()) service->_streamWait.wake();
    }

private:
    const TaskHandle _task;
    const std::weak_ptr<IPPTControlServiceImpl> _service;
    const std::shared_ptr<IPPTStreamWait::Enable> _wait;
};

// Members are built in the order the header declares them, not in the order of this list.
// `_shutterController` is declared last, so `_commands` receives a reference to an object that
// does not exist yet and may store it but not use it during construction. A null connection is
// accepted: the queue is then null too and the stream wait is told there is no cable.
// `weak_from_this` is still empty here, so nothing that needs it may be started.
IPPTControlServiceImpl::IPPTControlServiceImpl(std::shared_ptr<IPPTConnectionServiceImpl> connection,
                                               std::shared_ptr<StreamListener>& streamListener,
                                               std::shared_ptr<InfoServiceImpl>& infoService)
    : ControlServiceImpl(connection ? connection->getQueueService() : nullptr, connection, infoService),
      _vendorConnection(connection),
      _streamListener(streamListener),
      _looks(_queueService, std::make_shared<IPPTLooksManager>(connection)),
      _commands(connection, _queueService, _recordingManager, _shutterController,
                [this] { return getLiveViewSensorSize(); }),
      _streamWait(_queueService, connection && connection->isCableConnection(), _clock, _timing.pause),
      _shutterController(connection) {}

// Within a destructor the virtual call resolves to this class's `stop`. The weak pointers held by
// completions can no longer be locked at this point, so none of them can enter the service while
// it is torn down.
IPPTControlServiceImpl::~IPPTControlServiceImpl() { stop(); }

void IPPTControlServiceImpl::setTiming(LiveViewTiming timing) {
    // The clock is handed on before `timing` is moved from; after the move, `timing.now` could be
    // empty. The worker and the stream wait refer to `_timing` itself, so the assignment below
    // reaches them without further calls.
    if (timing.now) setClock(timing.now);
    _timing = std::move(timing);
}

// Runs a second time from the destructor when the owner has already called it, so each step must
// bear repetition. The worker is closed before it is stopped: an enable completing between the two
// finds `closed()` true and does not start a new worker. The stream wait is closed last.
void IPPTControlServiceImpl::stop() {
    _cameraStateHandler->close();
    _shutterController.stop();
    _worker.close();
    _worker.stop();
    _streamWait.close();
}

// Operations and tasks.

ControlService::TaskHandle IPPTControlServiceImpl::_queue(
    std::vector<std::shared_ptr<QCommand>> commands, int32_t tag, Callback callback,
    std::function<Result(std::weak_ptr<IPPTControlServiceImpl>, QCommandResult::Status)> resultOf) {
    // With the queue or the connection gone, the callback is answered here and the null handle
    // tells the caller so; a caller that gets null must not answer again.
    const auto queue = _queueService.lock();
    if (!queue || !_connection.lock()) {
        answerApplication(callback, failedResult());
        return nullptr;
    }
    const auto task = queue->createTask(Priority::HIGH);
    const auto qTask = queue->createQTaskFromTask(task, std::move(commands), static_cast<QTask::Tag>(tag));
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    // Attached before the task is added, since the task may finish as soon as the queue has it.
    // `resultOf` is called even when the service is gone and then gets an expired pointer, so it
    // has to lock and check for itself.
    qTask->onFinishedAsync = [weak, callback, resultOf](const QTaskResult& result) {
        const Result answer = resultOf(weak, result.status);
        answerApplication(callback, answer);
    };
    queue->getQHandler()->add(qTask);
    return task;
}

// Null when the connection is gone as well as when it has no settings service, so one check by the
// caller covers both.
std::shared_ptr<IPPTSettingServiceImpl> IPPTControlServiceImpl::_settingService() const {
    const auto connection = _vendorConnection.lock();
    return connection ? connection->getIPPTSettingService() : nullptr;
}

void IPPTControlServiceImpl::_registerLiveExposureProperties() {
    if (const auto settings = _settingService()) {
        for (const auto code : LiveExposureProperties) settings->registerLiveExposurePropertyForUpdate(codeValue(code));
    }
}

// Enable and disable.

ControlService::TaskHandle IPPTControlServiceImpl::enableLiveView(Callback callback) {
    const auto connection = _vendorConnection.lock();
    if (!connection || !_queueService.lock()) return answerAtOnce(callback, failedResult());
    // The capture mode is sampled once and fixes both the toggle and the stream to be written; a
    // mode change while the enable is queued or parked does not alter its commands.
    const bool video = _recordingManager.getCaptureMode() == CaptureMode::VIDEO;
    const auto wait = std::make_shared<IPPTStreamWait::Enable>();
    // Counted before anything is queued, so a disable at any later moment shows up as a
    // difference. With 3 disables counted here and one more during the wait, the worker start is
    // asked for with 3 while the count is 4, and the enable answers as failed.
    const uint64_t disables = _worker.disablesAsked();
    auto commands = _enableCommands(connection, video, wait);

    auto task = _queue(std::move(commands), static_cast<int32_t>(QTask::Tag::ENABLE_LIVE_VIEW), callback,
                       [wait, disables](std::weak_ptr<IPPTControlServiceImpl> weakSelf, QCommandResult::Status status) {
                           const auto self = weakSelf.lock();
                           // Called before the status is looked at, so the stream wait hears that
                           // this enable has ended whether it succeeded or not.
                           if (self) self->_streamWait.finished(wait);
                           if (!succeeded(status)) {
                               LogStream::error(DefaultLogTag) << Prefix << "failed to enable live view";
                               // The queue's status alone does not say that the wait ran out; the
                               // flag in the shared `Enable` record separates TIME_OUT from the
                               // other failures, a cancel among them.
                               return Result(wait->timedOut ? ResultCode::TIME_OUT : ResultCode::OPERATION_FAILED,
                                             ResultPayload());
                           }
                           // Checked before the running flag is set, so an enable that completes
                           // after `stop` does not mark live view as running again.
                           if (!self || !self->_settingService() || self->_worker.closed()) return failedResult();
                           // Running before the worker starts: a pause the camera reports after the first frame
                           // must not be overwritten by this completion. A disable asked after this enable wins:
                           // no worker, no frame.
                           self->_setLiveViewRunning(true);
                           if (!self->_startStreamWorker(disables)) return failedResult();
                           self->_registerLiveExposureProperties();
                           return Result(ResultCode::SUCCESS);
                       });
    // The callback has been answered by `_queue` already. Null is passed on rather than wrapped,
    // because `EnableTask` uses its inner handle without a check.
    if (!task) return nullptr;
    return std::make_shared<EnableTask>(std::move(task), weak_from_this(), wait);
}

std::vector<std::shared_ptr<QCommand>>
IPPTControlServiceImpl::_enableCommands(const std::shared_ptr<IPPTConnectionServiceImpl>& connection, bool video,
                                        const std::shared_ptr<IPPTStreamWait::Enable>& wait) {
    std::vector<std::shared_ptr<QCommand>> commands;

    // The mode toggle goes first, then the checks and the write, since the camera's stream
    // properties are expected to follow the mode it was switched to. The handlers of the toggle
    // and the write just log; the answer to the caller comes from the status of the whole task.
    auto toggle = video ? operationOf(connection, IPPTOpCode::KAControlVideoRecording, {2})
                        : operationOf(connection, IPPTOpCode::KAControlPhotoLiveView, {0});
    const std::string tail = video ? " video live view on the camera" : " photo live view on the camera";
    toggle->onFinishedAsync = [tail](const IPPTOperationResult& result) {
        if (succeeded(result.status))
            LogStream::debug(DefaultLogTag) << Prefix << "enabled" << tail;
        else
            LogStream::error(DefaultLogTag) << Prefix << "failed to enable" << tail;
    };
    commands.push_back(toggle);
    commands.push_back(_streamCheck(connection, IPPTPropCode::SupportedStreams, StreamCheck::SUPPORTED, wait));
    const auto wanted = video ? IPPTStreamType::VIDEO_LIVE_VIEW_STREAM : IPPTStreamType::PHOTO_LIVE_VIEW_STREAM;
    auto write = operationOf(connection, IPPTOpCode::SetDevicePropValue, {codeValue(IPPTPropCode::EnabledStreams)},
                             uint32Bytes(static_cast<uint32_t>(wanted)));
    write->onFinishedAsync = [](const IPPTOperationResult& result) {
        if (succeeded(result.status))
            LogStream::debug(DefaultLogTag) << Prefix << "enabled the stream";
        else
            LogStream::error(DefaultLogTag) << Prefix << "failed to enable the stream";
    };
    commands.push_back(write);
    // The write's success says that the camera took the value, not that the stream is up, so the
    // property is read back. Both checks share one `wait`, which is why a cancel or a time-out
    // applies to the enable as a whole and not to a single check.
    commands.push_back(_streamCheck(connection, IPPTPropCode::EnabledStreams, StreamCheck::ENABLED, wait));
    auto rate = operationOf(connection, IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::VideoFrameRate)});
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    rate->onFinished = [weak](const IPPTOperationResult& result) {
        if (const auto self = weak.lock()) self->_checkFrameRate(result);
    };
    commands.push_back(rate);
    auto info = operationOf(connection, IPPTOpCode::GetStreamInfo, {1});
    info->onFinished = [](const IPPTOperationResult& result) {
        const auto* data = result.dataIfSucceeded();
        if (!data) {
            LogStream::error(DefaultLogTag) << Prefix << "bad response from GetStreamInfo, no data received";
        } else if (data->size() == 36) {
            LogStream::debug(DefaultLogTag) << Prefix << "got stream info";
        } else {
            LogStream::error(DefaultLogTag)
                << Prefix << "bad response from GetStreamInfo, we only received " << data->size() << " bytes";
        }
    };
    commands.push_back(info);
    return commands;
}

std::shared_ptr<IPPTOperation>
IPPTControlServiceImpl::_streamCheck(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                     IPPTPropCode property, StreamCheck check,
                                     const std::shared_ptr<IPPTStreamWait::Enable>& wait) {
    auto read = operationOf(connection, IPPTOpCode::GetDevicePropValue, {codeValue(property)});
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    // Uses `onFinished`, which runs on the queue's worker, because the exception thrown at the end
    // has to reach the queue; a handler on a thread of its own could not postpone the task. The
    // throw is kept for a well-formed value that is no live-view stream yet. A failed read or a
    // wrong length is logged and returns, since waiting for a stream event would not mend it.
    read->onFinished = [weak, check, wait](const IPPTOperationResult& result) {
        const std::string name = check == StreamCheck::SUPPORTED ? "supported" : "enabled";
        const auto* data = result.dataIfSucceeded();
        if (!data) {
            LogStream::error(DefaultLogTag)
                << Prefix << "failed response from GetDeviceProp for the " << name << " streams property";
            return;
        }
        if (data->size() != 4) {
            LogStream::error(DefaultLogTag) << Prefix << "bad response from GetDeviceProp for the " << name
                                            << " streams property, we only received " << data->size() << " bytes";
            return;
        }
        const uint32_t value = uint32Of(*data);
        if (isLiveViewStream(value)) {
            LogStream::debug(DefaultLogTag)
                << Prefix
                << (check == StreamCheck::SUPPORTED ? "supported stream is correct" : "enabled stream is correct!");
            return;
        }
        LogStream::debug(DefaultLogTag) << Prefix << name << " stream is not yet correct (current value is " << value
                                        << ")";
        LogStream::debug(DefaultLogTag) << Prefix << "waiting for DevicePropChanged event..";
        // The queue hands over the postponed task through this callback, and the service parks it.
        // It leaves the park through an event's answer, a poll, a time-out, a cancel or a disable.
        // On a resume the read is made again, so the check judges a fresh value, not the one
        // carried by the event.
        throw PostponeNeededException::retryOperation([weak, wait](PostponedQTask handle) {
            if (const auto self = weak.lock()) self->_streamWait.park(std::move(handle), wait);
        });
    };
    return read;
}

// A failed read keeps the rate known so far and lets the enable go on, while an answer of the
// wrong length throws. For that reason the handler is attached as `onFinished`, on the queue's
// worker.
void IPPTControlServiceImpl::_checkFrameRate(const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    if (!data) {
        LogStream::error(DefaultLogTag) << Prefix << "failed to get video frame rate";
        return;
    }
    if (data->size() != 4) {
        LogStream::error(DefaultLogTag) << Prefix
                                        << "bad response from GetDeviceProp for get video frame rate property, we "
                                           "only received "
                                        << data->size() << " bytes";
        throw std::runtime_error("getVideoFrameRate failed");
    }
    const uint32_t rate = uint32Of(*data);
    // Zero means no usable rate here and leaves the stored value alone. That value starts at -1,
    // which `framePeriod` turns into `UnknownRatePeriod`.
    if (rate != 0) _streamFrameRate = framesPerSecond(rate);
    LogStream::debug(DefaultLogTag) << Prefix << "got video frame rate " << _streamFrameRate.load() << " fps.";
    _streamWait.wake();
}

// The division drops the fraction: 29970 gives 29, and 500 gives 0. The cap comes before the
// narrowing cast: 40000000 gives 40000, which is held at 32767; without the cap it would wrap to a
// negative number, and `framePeriod` would take that for an unknown rate.
int16_t IPPTControlServiceImpl::framesPerSecond(uint32_t thousandths) {
    return static_cast<int16_t>(std::min<uint32_t>(thousandths / 1000, std::numeric_limits<int16_t>::max()));
}

std::chrono::milliseconds IPPTControlServiceImpl::framePeriod(int16_t framesPerSecond) {
    if (framesPerSecond < 0) return UnknownRatePeriod;
    // Zero stands for less than one whole frame per second and has to be caught before the
    // division below.
    if (framesPerSecond == 0) return std::chrono::milliseconds(1000);
    // 30 frames per second give 33 ms. At 2000 the integer division yields 0, and the lower bound
    // of 1 ms keeps the worker from looping without a pause.
    return std::chrono::milliseconds(std::max(1, 1000 / framesPerSecond));
}

ControlService::TaskHandle IPPTControlServiceImpl::disableLiveView(Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) return answerAtOnce(callback, failedResult());
    // Counted before the parked enable is taken. An enable that completes between the two steps
    // then sees the higher count and does not start the worker.
    _worker.countDisable();
    // An enable parked for the stream ends now rather than switch the camera on again after this disable.
    if (const auto parked = _streamWait.take()) queue->getQHandler()->removeTask(*parked);
    if (_recordingManager.isRecordingVideo()) {
        // The recording ends first; the caller hears once, when both are done.
        const auto joined = std::make_shared<PendingAnswer>(std::move(callback), failedResult(), 2);
        // While a video records, pressing the shutter is what stops it. Its answer is the first of
        // the two that `joined` collects.
        pressShutter(answeringCallback(joined));
        // The caller's callback was moved into `joined`, so the variable must be given a new
        // target before `_queue` uses it below. If `_queue` fails at once, that failure still
        // counts as the second answer, and the caller is not left waiting.
        callback = answeringCallback(joined);
    }
    // The worker ends before the camera is told to switch off, so no new frame is asked for while
    // the stream is going down. The call blocks until the worker has ended, except on the worker's
    // own thread.
    stopStreamWorkerLoop();
    auto toggle = operationOf(connection, IPPTOpCode::KAControlPhotoLiveView, {1});
    toggle->onFinishedAsync = [](const IPPTOperationResult& result) {
        if (succeeded(result.status))
            LogStream::debug(DefaultLogTag) << Prefix << "disabled photo live view on the camera";
        else
            LogStream::error(DefaultLogTag) << Prefix << "failed to disable photo live view on the camera";
    };
    // Zero names no stream. It is written after the toggle, in the same task, so one status covers
    // both steps.
    auto write = operationOf(connection, IPPTOpCode::SetDevicePropValue, {codeValue(IPPTPropCode::EnabledStreams)},
                             uint32Bytes(0));
    write->onFinishedAsync = [](const IPPTOperationResult& result) {
        if (succeeded(result.status))
            LogStream::debug(DefaultLogTag) << Prefix << "disabled the stream";
        else
            LogStream::error(DefaultLogTag) << Prefix << "failed to disable the stream";
    };
    // The completion needs nothing from the service and ignores the weak pointer: the answer
    // follows the queue's status even if the service has gone meanwhile.
    return _queue({toggle, write}, static_cast<int32_t>(QTask::Tag::DISABLE_LIVE_VIEW), callback,
                  [](std::weak_ptr<IPPTControlServiceImpl>, QCommandResult::Status status) {
                      if (succeeded(status)) {
                          LogStream::debug(DefaultLogTag) << Prefix << "succesfully stopped liveview on the camera";
                          return Result(ResultCode::SUCCESS);
                      }
                      LogStream::error(DefaultLogTag) << Prefix << "failed to stop liveview on the camera";
                      return failedResult();
                  });
}

ControlService::TaskHandle IPPTControlServiceImpl::cycleLiveViewZoom(Callback callback) {
    const auto connection = _vendorConnection.lock();
    // The connection is needed here to build the operation. A missing queue is found and answered
    // by `_queue`.
    if (!connection) return answerAtOnce(callback, failedResult());
    return _queue({operationOf(connection, IPPTOpCode::KASetZoomMode, {1})}, 0, callback,
                  [](std::weak_ptr<IPPTControlServiceImpl>, QCommandResult::Status status) {
                      if (succeeded(status)) {
                          LogStream::trace(DefaultLogTag) << "SUCCESS cycle live view zoom";
                          return Result(ResultCode::SUCCESS);
                      }
                      LogStream::error(DefaultLogTag) << "ERROR cycle live view zoom";
                      return failedResult();
                  });
}

ControlService::TaskHandle IPPTControlServiceImpl::setZoomedLiveViewCenterPosition(const Point2d& position,
                                                                                   Callback callback) {
    const auto connection = _vendorConnection.lock();
    if (!connection) return answerAtOnce(callback, failedResult());
    // PTP operation parameters are unsigned 32-bit values. The coordinates are converted without
    // clamping, so the position must be non-negative when it comes in.
    const std::vector<uint32_t> arguments{static_cast<uint32_t>(position.x), static_cast<uint32_t>(position.y)};
    return _queue({operationOf(connection, IPPTOpCode::KASetDisplayWindowPosition, arguments)}, 0, callback,
                  [](std::weak_ptr<IPPTControlServiceImpl>, QCommandResult::Status status) {
                      if (succeeded(status)) {
                          LogStream::trace(DefaultLogTag) << "SUCCESS set live view center position";
                          return Result(ResultCode::SUCCESS);
                      }
                      LogStream::error(DefaultLogTag) << "ERROR set live view center position";
                      return failedResult();
                  });
}

// Camera events.

void IPPTControlServiceImpl::onSupportedStreamChangedEventReceived() {
    LogStream::debug(DefaultLogTag) << Prefix
                                    << "received DevicePropChanged for supported streams, fetching latest value..";
    _readOnEvent(IPPTPropCode::SupportedStreams, Priority::HIGH, true, [](IPPTControlServiceImpl& self) {
        // The ticket is drawn as the read is queued, so it reflects the order of asking. The
        // answers arrive on threads of their own and may overtake each other: if ticket 8 is
        // applied first, the answer with ticket 7 is dropped instead of putting back an older
        // stream state.
        const uint64_t ticket = self._supportedStreams.ask();
        return [ticket](IPPTControlServiceImpl& answered, const IPPTOperationResult& result) {
            answered._onSupportedStreams(result, ticket);
        };
    });
}

void IPPTControlServiceImpl::onEnabledStreamChangedEventReceived() {
    // Needs no ticket, unlike the supported streams: the answer is not stored and can at most
    // resume a parked enable.
    _readOnEvent(IPPTPropCode::EnabledStreams, Priority::HIGH, true, [](IPPTControlServiceImpl&) -> ApplyRead {
        return [](IPPTControlServiceImpl& self, const IPPTOperationResult& result) { self._onEnabledStreams(result); };
    });
}

void IPPTControlServiceImpl::_readOnEvent(IPPTPropCode property, Priority priority, bool async,
                                          std::function<ApplyRead(IPPTControlServiceImpl&)> prepare) {
    const std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    _eventReads.request(property, [weak, property, priority, async, prepare](const EventReads::Answer& answer) {
        const auto self = weak.lock();
        const auto connection = self ? self->_vendorConnection.lock() : nullptr;
        const auto queue = self ? self->_queueService.lock() : nullptr;
        // False reports that no read was queued, so no `answer.done()` will follow. Once true is
        // returned, the completion below owes that call.
        if (!connection || !queue) return false;
        auto read = operationOf(connection, IPPTOpCode::GetDevicePropValue, {codeValue(property)});
        (async ? read->onFinishedAsync
               : read->onFinished) = [weak, answer, apply = prepare(*self)](const IPPTOperationResult& result) {
            // The answer is applied before `done` marks the read as finished. `done` is outside
            // the condition, so the request is closed even when the service has gone.
            if (const auto held = weak.lock()) apply(*held, result);
            answer.done();
        };
        queue->getQHandler()->add(queue->createQTask({read}, priority, QTask::Tag::NONE));
        return true;
    });
}

void IPPTControlServiceImpl::_onSupportedStreams(const IPPTOperationResult& result, uint64_t ticket) {
    // Held for the whole handler: the capture mode's change reads the connection under the recording manager's
    // lock, which must not let go of its last owner.
    const auto connection = _connection.lock();
    // The first function yields nothing for a failed or malformed read, so there is then no value
    // to apply and the current state stays.
    const bool accepted = _supportedStreams.offer(
        ticket,
        [&] { return streamsValue(result, _connection, "failed to get supported streams", "supported streams"); },
        [this](uint32_t value) { _applySupportedStreams(value); });
    if (!accepted)
        LogStream::debug(DefaultLogTag) << Prefix << "dropping the answer of an earlier supported streams read";
}

// Sorts the value into three cases: a live-view stream, a recording stream, and anything else,
// zero included, which counts as paused. The looks manager is told first and for each value. The
// running flag is set before the event goes out, so a listener that asks sees the new state.
void IPPTControlServiceImpl::_applySupportedStreams(uint32_t value) {
    _looks.looksManager().onSupportedStreamsChanged(static_cast<IPPTStreamType>(value));
    if (value == codeValue(IPPTStreamType::PHOTO_LIVE_VIEW_STREAM) ||
        value == codeValue(IPPTStreamType::VIDEO_LIVE_VIEW_STREAM)) {
        _setLiveViewRunning(true);
        const auto mode =
            value == codeValue(IPPTStreamType::VIDEO_LIVE_VIEW_STREAM) ? CaptureMode::VIDEO : CaptureMode::PHOTO;
        // A refused capture mode is caught here because the parked enable below must still be
        // resumed; an escaping exception would leave it waiting. The duration is cleared first and
        // so goes away even when the mode is refused.
        try {
            _recordingManager.updateVideoRecordingDuration(std::nullopt);
            _recordingManager.setCaptureMode(mode);
        } catch (const LibkavroException& refused) {
            LogStream::warn(DefaultLogTag) << Prefix << "capture mode " << mode << " refused: " << refused.what();
        }
        // `take` removes the handle from the wait, so this answer, the one for enabled streams and
        // a disable cannot each act on the same parked task.
        if (const auto handle = _streamWait.take()) {
            LogStream::debug(DefaultLogTag) << Prefix << "resuming postponed supported stream task";
            _streamWait.resume(*handle);
        }
        LogStream::debug(DefaultLogTag) << Prefix << "sending LiveViewResumed";
        // During a first enable the worker has not started yet, so no event is fired; it reaches
        // listeners when a running live view comes back after a pause.
        sendEventIfLiveViewRunning(EventType::LIVE_VIEW_RESUMED);
    } else if (value == codeValue(IPPTStreamType::VIDEO_RECORDING_STREAM)) {
        _setLiveViewRunning(true);
        _recordingStartTime = std::chrono::duration_cast<std::chrono::nanoseconds>(_now().time_since_epoch()).count();
        // Zero marks a recording that has just begun, whereas the empty value in the branch above
        // means that there is none.
        _recordingManager.updateVideoRecordingDuration(Seconds(std::chrono::seconds(0)));
        LogStream::debug(DefaultLogTag) << Prefix << "sending LiveViewResumed";
        sendEventIfLiveViewRunning(EventType::LIVE_VIEW_RESUMED);
    } else {
        // The worker is not ended here: it parks while the flag is false and continues when
        // `_setLiveViewRunning(true)` wakes it. As it still counts as running, the paused event
        // below can go out.
        _setLiveViewRunning(false);
        LogStream::debug(DefaultLogTag) << Prefix << "sending LiveViewPaused";
        sendEventIfLiveViewRunning(EventType::LIVE_VIEW_PAUSED);
    }
}

// Leaves the running flag, the capture mode and the events to the supported streams. A value other
// than the two live-view streams, such as 0 after a disable, is ignored and a parked enable stays
// parked.
void IPPTControlServiceImpl::_onEnabledStreams(const IPPTOperationResult& result) {
    const auto read = streamsValue(result, _connection, "Failed to get enabled streams", "enabled streams");
    if (!read) return;
    const uint32_t value = *read;
    if (value != codeValue(IPPTStreamType::PHOTO_LIVE_VIEW_STREAM) &&
        value != codeValue(IPPTStreamType::VIDEO_LIVE_VIEW_STREAM))
        return;
    if (const auto handle = _streamWait.take()) {
        _streamWait.resume(*handle);
        LogStream::debug(DefaultLogTag) << Prefix << "resumed postponed enabled streams task";
    }
}

void IPPTControlServiceImpl::_setLiveViewRunning(bool running) {
    // Stored before the wakes, so that a woken thread reads the new value. Going to false wakes
    // nobody; the worker finds out on its next pass.
    _liveViewRunning.exchange(running);
    if (!running) return;
    _streamWait.wake();
    _worker.wake();
}

// The new state itself is not looked at: a change of any kind leads to the exposure properties
// being registered again.
void IPPTControlServiceImpl::onCameraStateChanged(CameraState) { _registerLiveExposureProperties(); }

void IPPTControlServiceImpl::sendEventIfLiveViewRunning(EventType type) {
    // An event for a live view that the user has not started, or has already ended, is dropped
    // without a trace.
    if (!_worker.running()) return;
    if (const auto connection = _connection.lock()) connection->fireEvent(type);
}

} // namespace libkavro
