/*
 * Runs press, release and focus-point requests as chains of stages on the connection's queue. An
 * operation takes the shutter lock and gets an `Operation` that its stages copy into their
 * callbacks; when the last copy goes, the lock is freed and the kept answer is given. A photo
 * press reads settings, chooses the capture command and may first run an autofocus phase on a
 * thread of its own. Atomic flags carry what a press began over to the release that ends it.
 * `Core` holds this state and is shared with the stages, and the controller's destructor closes it
 * and then lets the autofocus thread go.
 */
#include "control/IPPTShutterController.h"

#include "control/SettingSwitch.h"
#include "foundation/LibraryMutex.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/InfoService.h"
#include "control/ControlAnswers.h"
#include "control/IPPTControlServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/OwnedThread.h"
#include "foundation/ScopeGuard.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "settings/SettingServiceImpl.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace libkavro {

using control_answers::failedResult;
using control_answers::succeeded;

namespace {

constexpr const char* ShutterPrefix = "IPPTShutterController: ";
// Pauses of the autofocus wait: the short one until a search has been seen, the longer one while
// the camera searches.
constexpr std::chrono::milliseconds StandbyPoll{10};
constexpr std::chrono::milliseconds SearchingPoll{30};

// Answers at once and returns no task handle. It is meant for the time before `begin`: it frees no
// lock and clears no flag, so a caller that has claimed something gives it back first.
IPPTShutterController::TaskHandle refuse(const IPPTShutterController::Callback& callback, const std::string& message) {
    answerApplication(callback, failedResult(message));
    return nullptr;
}

// Only builds the operation; nothing reaches the camera until the caller adds it to a queue task.
std::shared_ptr<IPPTOperation> operation(const std::shared_ptr<ConnectionServiceImpl>& connection, IPPTOpCode code,
                                         std::vector<uint32_t> arguments) {
    return IPPTQOperationBuilder().operationCode(code).arguments(std::move(arguments)).build(connection);
}

// Passes a null connection through as null, so the result of a failed lock can be handed in
// directly.
std::shared_ptr<IPPTControlServiceImpl> controlOf(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    return connection ? connection->getIPPTControlService() : nullptr;
}

// The value of a finished read (read it in the promise's own continuation, which runs under its lock).
std::optional<SettingValue> valueOf(const std::shared_ptr<PromiseImpl<SettingValue>>& promise) {
    // A read that failed and one that has not finished look alike to the caller: both are empty.
    if (!promise->stored || !promise->stored->succeeded) return std::nullopt;
    return promise->stored->value;
}

} // namespace

// The pieces of an operation that the controller's core holds: named, not file-local, as a member's type must be.
namespace shutter_parts {

// One shutter operation at a time: a flag, so that whichever thread ends the operation may release it. Closed
// with the connection, it is given to nobody, and nobody waits for it any more.
class ShutterLock {
public:
    // False once closed.
    bool acquire() {
        std::unique_lock lock(_mutex);
        // Closing ends the wait too; otherwise a thread waiting for an operation that never ends
        // would hang when the connection goes.
        _free.wait(lock, [this] { return !_held || _closed; });
        // Checked after the wait, so a waiter woken by `close` does not take the lock even if it
        // has become free as well.
        if (_closed) return false;
        _held = true;
        return true;
    }
    // Never waits; `focusPoint` uses it to refuse while another operation runs, where press and
    // release wait their turn.
    bool tryAcquire() {
        std::lock_guard lock(_mutex);
        if (_held || _closed) return false;
        _held = true;
        return true;
    }
    void close() {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        // Everyone has to wake, since each waiter must learn that the lock will not be given any
        // more.
        _free.notify_all();
    }
    // Asks for no owner: the guard of an operation may end on a thread other than the one that
    // acquired the lock.
    void release() {
        {
            std::lock_guard lock(_mutex);
            _held = false;
        }
        // The woken threads check the flag again under the mutex, so one of them takes the lock
        // and the others go on waiting.
        _free.notify_all();
    }

private:
    LibraryMutex _mutex; // guards `_held` and `_closed`; a leaf lock
    LibraryCondition _free;
    bool _held = false;
    bool _closed = false;
};

// The answer of one operation: the first result a stage gives, kept until the operation's guard ends; when no
// stage gave one, the answer's end gives the failure.
class Answer {
public:
    explicit Answer(IPPTShutterController::Callback callback) : _once(std::move(callback), failedResult()) {}

    void set(Result result) {
        std::lock_guard lock(_mutex);
        // The first result wins. A later stage cannot replace the reason an earlier one gave.
        if (!_result) _result = std::move(result);
    }
    // Gives the kept result once; what the caller's callback throws is logged.
    void deliver() noexcept {
        std::optional<Result> result;
        {
            std::lock_guard lock(_mutex);
            // Taken out under the mutex but delivered outside it, so the caller's callback does
            // not run with this lock held.
            result = std::exchange(_result, std::nullopt);
        }
        // No stage gave a result; the failure is then left to the end of `_once`.
        if (!result) return;
        // The function is `noexcept`, so an exception leaving the callback would end the process.
        try {
            _once.answer(*result);
        } catch (const std::exception& failure) {
            LogStream::error(DefaultLogTag) << ShutterPrefix << "result callback failed: " << failure.what();
        } catch (...) {
            LogStream::error(DefaultLogTag) << ShutterPrefix << "result callback failed";
        }
    }

private:
    PendingAnswer _once;
    LibraryMutex _mutex; // guards `_result`; a leaf lock
    std::optional<Result> _result;
};

// What every stage working for one operation holds: its guard (the lock and, for a photo release, the flags),
// its answer and its task handle.
struct Operation {
    std::shared_ptr<zun::ScopeGuard> guard;
    std::shared_ptr<Answer> answer;
    std::shared_ptr<TaskImpl> task;

    // Only keeps the result. The caller hears of it when the guard ends, after the shutter lock
    // has been freed.
    void answerWith(Result result) const { answer->set(std::move(result)); }
};

} // namespace shutter_parts

// Compares the numeric values, both ends included. This relies on the continuous modes lying side
// by side in `SettingValue`: an enumerator placed between the two bounds counts as continuous too.
bool isContinousDriveMode(SettingValue driveMode) {
    const auto value = static_cast<int32_t>(driveMode);
    return value >= static_cast<int32_t>(SettingValue::DRIVE_MODE_CONTINUOUS_SLOW) &&
           value <= static_cast<int32_t>(SettingValue::DRIVE_MODE_CONTINUOUS_ALT);
}

// The controller's state and stages. Stages hold it through a shared pointer, so that they may end after the
// controller.
struct IPPTShutterController::Core : std::enable_shared_from_this<Core> {
    using ShutterLock = shutter_parts::ShutterLock;
    using Answer = shutter_parts::Answer;
    using Operation = shutter_parts::Operation;

    // A null connection is accepted: both weak pointers stay empty, and the operations then answer
    // with a refusal.
    explicit Core(const std::shared_ptr<IPPTConnectionServiceImpl>& connection)
        : connection(connection), queueService(connection ? connection->getQueueService() : nullptr) {}

    const std::weak_ptr<IPPTConnectionServiceImpl> connection;
    const std::weak_ptr<QueueServiceImpl> queueService;
    ShutterTiming timing;
    ShutterLock shutterLock;
    // Claimed by a photo press and kept after that press has ended and freed the lock, until the
    // guard of a release clears it. This is what refuses a second press in between.
    std::atomic<bool> shutterPressed{false};
    // Follows the recordings switched by `videoRoad`; `press` corrects it when the recording
    // manager says that none runs.
    std::atomic<bool> videoRecording{false};
    // Set once a capture has been started and cleared by the release; while it is set, a press is
    // refused.
    std::atomic<bool> awaitingRelease{false};
    // Set when the camera has accepted an autofocus start, so that a release knows to send the
    // stop.
    std::atomic<bool> autoFocusRunning{false};

    // Guards `autoFocusThread` and `closed`; a leaf lock (a promise's answer takes it to wake the phase), never
    // held while a thread is joined.
    LibraryMutex threadMutex;
    // Wakes the phase's waits when the connection goes or an answer it waits for comes. Used with `threadMutex`.
    LibraryCondition wake;
    OwnedThread autoFocusThread;
    bool closed = false;

    // The connection has gone: the lock's waits end and the phase ends at its next look.
    void close() {
        {
            std::lock_guard lock(threadMutex);
            // Changed under the mutex so that a thread that has just checked its condition and is
            // about to sleep cannot miss the wake below.
            closed = true;
        }
        wake.notify_all();
        // `threadMutex` has been let go by now, so neither of the two leaf locks is taken under
        // the other.
        shutterLock.close();
    }
    bool isClosed() {
        std::lock_guard lock(threadMutex);
        return closed;
    }

    std::chrono::steady_clock::time_point now() const {
        // A clock given through `setTiming` replaces the steady clock, so the time limits of the
        // focus wait follow it.
        return timing.now ? timing.now() : std::chrono::steady_clock::now();
    }
    void pause(std::chrono::milliseconds period) {
        if (timing.pause) {
            timing.pause(period);
            return;
        }
        std::unique_lock lock(threadMutex);
        // Returns early when the connection closes, so the autofocus phase need not sleep out its
        // period before it notices.
        wake.wait_for(lock, period, [this] { return closed; });
    }

    // The promise's outcome within `limit`; empty when none came in time or the connection went meanwhile.
    template <typename T>
    std::optional<AsyncResult<T>> answerWithin(const std::shared_ptr<PromiseImpl<T>>& promise,
                                               std::chrono::milliseconds limit) {
        // Shared rather than local: after a timeout this function has returned, and the
        // continuation may still come and write the flag.
        const auto answered = std::make_shared<bool>(false); // guarded by `threadMutex`
        // Registered before `threadMutex` is taken, because the continuation takes it and may run
        // at once if the promise is already finished.
        promise->onFinished([self = shared_from_this(), answered] {
            {
                std::lock_guard lock(self->threadMutex);
                *answered = true;
            }
            self->wake.notify_all();
        });
        {
            std::unique_lock lock(threadMutex);
            wake.wait_for(lock, limit, [&] { return *answered || closed; });
            // Tests the answer and not `closed`, so an outcome that arrived just as the connection
            // closed is still used.
            if (!*answered) return std::nullopt;
        }
        // Called with `threadMutex` let go. A promise runs its continuations under its own lock
        // and the one above takes `threadMutex`, so the two must not be taken in the opposite
        // order here.
        return promise->get();
    }

    // The guard and answer of an operation that holds the lock: when the last stage lets go, the lock is released
    // (and, for a photo release, the press and its capture cleared), then the answer given.
    Operation begin(Callback callback, std::shared_ptr<TaskImpl> task, bool photoRelease) {
        auto answer = std::make_shared<Answer>(std::move(callback));
        // The guard owns the core as well, so the lock it frees still exists when the controller
        // is gone before the last stage.
        auto self = shared_from_this();
        auto guard = std::make_shared<zun::ScopeGuard>([self, answer, photoRelease] {
            if (photoRelease) {
                // The flags are cleared before the lock is freed and the answer given. A new press
                // made from the caller's callback then finds no capture pending and does not wait
                // for its own operation.
                self->awaitingRelease = false;
                self->shutterPressed = false;
            }
            self->shutterLock.release();
            answer->deliver();
        });
        return Operation{std::move(guard), std::move(answer), std::move(task)};
    }

    std::shared_ptr<PromiseImpl<SettingValue>> getSetting(SettingType type) {
        auto promise = std::make_shared<PromiseImpl<SettingValue>>();
        const auto locked = connection.lock();
        const auto settings = locked ? locked->getSettingService() : nullptr;
        if (!settings) {
            // The promise is failed rather than left open, as the stages waiting for it hold the
            // shutter lock until they end.
            promise->fail();
            return promise;
        }
        settings->getSetting(
            type, Priority::REAL_TIME, std::make_shared<InternalResultCallback>([promise](const Result& result) {
                // A success that carries no setting counts as a failed read, so a stored value is
                // one that the setting service delivered.
                if (result.code == ResultCode::SUCCESS && result.payload && result.payload->settingResult) {
                    promise->succeed(result.payload->settingResult->current);
                    return;
                }
                LogStream::warn(DefaultLogTag) << ShutterPrefix << "failed to get shutter setting";
                promise->fail();
            }));
        return promise;
    }

    // The promise tells whether the camera took the command, not whether it has focused;
    // `awaitFocus` watches for that.
    std::shared_ptr<PromiseImpl<bool>> controlAutoFocus(const std::shared_ptr<TaskImpl>& task,
                                                        ControlAutoFocusCommand command) {
        auto promise = std::make_shared<PromiseImpl<bool>>();
        const auto locked = connection.lock();
        const auto queue = queueService.lock();
        if (!locked || !queue) {
            promise->fail(false);
            return promise;
        }
        auto control = operation(locked, IPPTOpCode::KAControlAutoFocus, {static_cast<uint32_t>(command)});
        control->onFinished = [promise](const IPPTOperationResult& result) {
            if (succeeded(result.status)) {
                promise->succeed(true);
                return;
            }
            const auto& failure = result.getFailedData();
            // The camera gives this code when it is already focusing. The wanted state is reached,
            // so the command counts as done.
            if (failure && failure->responseCode == IPPTResponseCode::SessionAlreadyOpen) {
                LogStream::warn(DefaultLogTag)
                    << ShutterPrefix << "trying to AutoFocus but camera was already focusing";
                promise->succeed(true);
                return;
            }
            promise->fail(false);
        };
        // Added last, after the handler is in place, as the queue may run the task as soon as it
        // has it.
        queue->getQHandler()->add(queue->createQTaskFromTask(task, {control}, QTask::Tag::NONE));
        return promise;
    }

    TaskHandle press(Callback callback) {
        const auto locked = connection.lock();
        const auto queue = queueService.lock();
        const auto control = controlOf(locked);
        if (!locked || !queue || !control || !locked->getSettingService())
            return refuse(callback, "ConnectionService nullptr");
        const auto info = locked->getInfoService();
        auto& recording = control->getRecordingManager();
        // A recording can end without a press here, which would leave the flag set and make
        // `focusPoint` refuse.
        if (videoRecording && !recording.isRecordingVideo()) videoRecording = false;
        bool refused = awaitingRelease;
        bool claimed = false; // this press set `shutterPressed`
        if (!refused && recording.getCaptureMode() != CaptureMode::VIDEO) {
            // The exchange lets only one of two simultaneous photo presses through. In video mode
            // nothing is claimed, since there the second press is the one that stops the
            // recording.
            bool expected = false;
            refused = !shutterPressed.compare_exchange_strong(expected, true);
            claimed = !refused;
        }
        if (refused) {
            return refuse(
                callback,
                "refusing to pressShutter because a capture is already in progress. waiting for releaseShutter");
        }
        // May block until the running operation has ended; false means that the connection has
        // closed.
        if (!shutterLock.acquire()) {
            // The claim is given back by hand: no guard exists yet, and a flag left set would
            // refuse later presses.
            if (claimed) shutterPressed = false;
            return refuse(callback, "ConnectionService nullptr");
        }
        // Passed as no photo release, so the guard leaves `shutterPressed` set: the end of the
        // press is not the end of the capture.
        const auto op = begin(std::move(callback), queue->createTask(Priority::REAL_TIME), false);
        if (recording.getCaptureMode() == CaptureMode::VIDEO) {
            videoRoad(locked, queue, control, op);
        } else {
            // A missing info service counts as no autofocus support, and the capture then goes
            // ahead without focusing.
            photoRoad(info && info->isFeatureSupported(Feature::AUTO_FOCUS), op);
        }
        // The local `op` is one of the holders. Even if the stages have already finished, the lock
        // is freed and the answer given no earlier than this return.
        return op.task;
    }

    void videoRoad(const std::shared_ptr<ConnectionServiceImpl>& locked, const std::shared_ptr<QueueServiceImpl>& queue,
                   const std::shared_ptr<IPPTControlServiceImpl>& control, const Operation& op) {
        // Read once, before the request. The argument, the log texts and the state update in the
        // callback must all speak of the same switch, whatever the manager reports by then.
        const bool stopping = control->getRecordingManager().isRecordingVideo();
        LogStream::debug(DefaultLogTag) << ShutterPrefix << (stopping ? "stopping" : "starting") << " video recording";
        // The argument is 1 to stop and 0 to start, the same sense as in the bulb and continuous
        // commands.
        auto qTask = queue->createQTaskFromTask(
            op.task, {operation(locked, IPPTOpCode::KAControlVideoRecording, {stopping ? 1u : 0u})}, QTask::Tag::NONE);
        // Held weakly, so a request still in the queue does not keep the control service alive.
        std::weak_ptr<IPPTControlServiceImpl> weakControl = control;
        qTask->onFinishedAsync = [self = shared_from_this(), op, stopping, weakControl](const QTaskResult& result) {
            if (succeeded(result.status)) {
                LogStream::debug(DefaultLogTag)
                    << ShutterPrefix << "video recording is " << (stopping ? "stopped" : "started");
                self->videoRecording = !stopping;
                // The camera's recording-stream event does the same where camera events reach the library; on USB
                // nothing else would tell the state that a recording runs.
                if (const auto service = weakControl.lock()) {
                    // Zero seconds marks a recording that has just begun, an empty value one that
                    // has ended.
                    service->getRecordingManager().updateVideoRecordingDuration(
                        stopping ? std::nullopt : std::optional(Seconds(std::chrono::seconds(0))));
                }
            } else {
                LogStream::debug(DefaultLogTag)
                    << ShutterPrefix << "failed to " << (stopping ? "stop" : "start") << " video recording";
            }
            // Success and failure both pass through here, so the caller gets the code of the task
            // itself.
            op.answerWith(Result(taskResultToResultCode<IPPTOperationFailedData>(result)));
        };
        queue->getQHandler()->add(qTask);
    }

    void photoRoad(bool autoFocusSupported, const Operation& op) {
        const auto drive = getSetting(SettingType::DRIVE_MODE);
        const auto program = getSetting(SettingType::EXPOSURE_PROGRAM);
        const auto focus = getSetting(SettingType::FOCUS_MODE);
        // The continuation runs when all three reads have ended, whether they succeeded or not,
        // and holds `op`, so the shutter lock stays taken meanwhile without blocking the calling
        // thread.
        waitForPromises({drive, program, focus},
                        [self = shared_from_this(), op, drive, program, focus, autoFocusSupported] {
                            const auto driveMode = valueOf(drive);
                            const auto exposureProgram = valueOf(program);
                            // Drive mode and exposure program decide the command, so a press
                            // cannot go on without them. A missing focus mode only leaves out the
                            // autofocus.
                            if (!driveMode || !exposureProgram) {
                                op.answerWith(failedResult("could not get shutter settings"));
                                return;
                            }
                            // Bulb goes before continuous: with the bulb program and a continuous
                            // drive mode, the bulb command is sent with argument 0. The release
                            // tests in the same order and sends the same command with 1. A single
                            // shot takes no argument and has no command to end it.
                            IPPTOpCode code = IPPTOpCode::InitiateCapture;
                            std::vector<uint32_t> arguments;
                            if (*exposureProgram == SettingValue::EXPOSURE_PROGRAM_BULB) {
                                code = IPPTOpCode::KAControlBulbExposure;
                                arguments = {0};
                            } else if (isContinousDriveMode(*driveMode)) {
                                code = IPPTOpCode::KAControlContinuousExposure;
                                arguments = {0};
                            }
                            const auto focusMode = valueOf(focus);
                            if (focusMode && *focusMode != SettingValue::FOCUS_MODE_MF && autoFocusSupported) {
                                self->executeAutoFocus(code, std::move(arguments), op);
                            } else {
                                self->executeShutter(code, std::move(arguments), op);
                            }
                        });
    }

    // Captures without focusing. The callback's copy of `op` keeps the operation open until the
    // task has finished.
    void executeShutter(IPPTOpCode code, std::vector<uint32_t> arguments, const Operation& op) {
        const auto queue = queueService.lock();
        const auto locked = connection.lock();
        if (!queue || !locked) {
            op.answerWith(failedResult("ConnectionService nullptr"));
            return;
        }
        auto qTask =
            queue->createQTaskFromTask(op.task, {operation(locked, code, std::move(arguments))}, QTask::Tag::NONE);
        qTask->onFinishedAsync = [self = shared_from_this(), op](const QTaskResult& result) {
            if (result.status == QCommandResult::Status::FAILED) {
                LogStream::error(DefaultLogTag) << ShutterPrefix << "failed to execute shutter";
            } else {
                self->awaitingRelease = true;
            }
            op.answerWith(Result(taskResultToResultCode<IPPTOperationFailedData>(result)));
        };
        queue->getQHandler()->add(qTask);
    }

    // `code` is the capture to run after focusing; it is empty for a focus point, where the phase
    // ends by stopping the autofocus.
    void executeAutoFocus(std::optional<IPPTOpCode> code, std::vector<uint32_t> arguments, const Operation& op) {
        OwnedThread previous;
        {
            std::lock_guard lock(threadMutex);
            // Moved out under the mutex and let go outside it: the old phase takes the same mutex
            // in its waits, so joining it with the mutex held could block forever.
            previous = std::move(autoFocusThread);
        }
        // Joins the last phase, which is ending; reached on that phase's own thread, lets it run out instead.
        previous.release();
        std::lock_guard lock(threadMutex);
        // Checked under the mutex that also guards the thread. The destructor closes first and
        // takes the thread afterwards, so no new phase can start behind its back.
        if (closed) {
            op.answerWith(failedResult("ConnectionService nullptr"));
            return;
        }
        autoFocusThread = OwnedThread("autofocus", [self = shared_from_this(), code, arguments, op]() mutable {
            self->autoFocusPhase(code, std::move(arguments), std::move(op));
        });
    }

    // Runs on the phase's own thread; `op` goes, and the operation ends, when it returns or when the capture's
    // task lets go of its copy.
    void autoFocusPhase(std::optional<IPPTOpCode> code, std::vector<uint32_t> arguments, Operation op) {
        LogStream::debug(DefaultLogTag) << ShutterPrefix << "starting AutoFocus";
        const auto started =
            answerWithin(controlAutoFocus(op.task, ControlAutoFocusCommand::START), timing.answerLimit);
        // An empty outcome means that no answer came in time or the connection closed; a failed
        // one means that the camera did not take the command. Neither leaves a focus to wait for.
        if (!started || !started->succeeded) {
            op.answerWith(failedResult("failed to start AutoFocus"));
            return;
        }
        // Set only after the camera has accepted the start, so a start that failed does not make
        // the release send a stop.
        autoFocusRunning = true;
        // Without waiting: the phase's own read when it has answered, else what the press's read left in the cache.
        const auto focusRead = getSetting(SettingType::FOCUS_MODE);
        std::optional<SettingValue> focusMode;
        if (focusRead->isFinished()) focusMode = valueOf(focusRead);
        if (!focusMode) focusMode = cachedFocusMode();
        // When this is false the operation has been answered already, and the phase just ends.
        if (awaitFocus(op, focusMode)) finishPhase(code, std::move(arguments), op);
    }

    // Waits until the camera has focused, or for as long as its focus mode allows; false when it gave up and `op`
    // was answered.
    bool awaitFocus(const Operation& op, std::optional<SettingValue> focusMode) {
        const auto start = now();
        LogStream::debug(DefaultLogTag) << ShutterPrefix << "waiting for AutoFocus";
        // Tells the standby before the search from the standby after it: the first means keep
        // waiting, the second that the camera is done.
        bool searched = false;
        AutoFocusState state = AutoFocusState::STANDBY;
        std::chrono::steady_clock::duration elapsed{};
        while (true) {
            // Locked anew in every round and held no longer than that round, so the wait notices
            // when the connection has gone.
            const auto locked = connection.lock();
            const auto queue = queueService.lock();
            const auto control = controlOf(locked);
            if (!locked || !queue || !control || isClosed()) {
                op.answerWith(failedResult("could not acquire auto focus"));
                return false;
            }
            state = control->getAutoFocusState();
            elapsed = now() - start;
            // Tested before the state, so a focus that is found only after the limit still ends as
            // a timeout.
            if (elapsed > timing.autoFocusTimeout) {
                LogStream::debug(DefaultLogTag)
                    << ShutterPrefix << "timeout while waiting for AutoFocus lock - stopping AutoFocus";
                // The camera is told to stop searching before the operation gives up. If that
                // fails it is only logged, as the answer is a timeout either way.
                const auto stopped =
                    answerWithin(controlAutoFocus(op.task, ControlAutoFocusCommand::STOP), timing.answerLimit);
                if (!stopped || !stopped->succeeded)
                    LogStream::warn(DefaultLogTag) << ShutterPrefix << "failed to stop AutoFocus";
                op.answerWith(Result(ResultCode::TIME_OUT, ResultPayload(), "could not acquire AutoFocus"));
                return false;
            }
            // An empty `wait` ends the loop. A usual run: standby waits 10 ms, searching waits 30
            // ms and sets `searched`, and any later state other than searching leaves `wait`
            // empty. With continuous autofocus, a search still running after
            // `ContinuousFocusLimit` ends the wait too, but standby before the first search goes
            // on waiting until the timeout.
            std::optional<std::chrono::milliseconds> wait;
            if (!searched && state == AutoFocusState::STANDBY) {
                wait = StandbyPoll;
            } else if (focusMode == SettingValue::FOCUS_MODE_AF_CONTINUOUS && elapsed > ContinuousFocusLimit) {
                LogStream::debug(DefaultLogTag) << ShutterPrefix << "capturing because FocusMode is AFc";
            } else if (state == AutoFocusState::SEARCHING) {
                wait = SearchingPoll;
                searched = true;
            }
            if (!wait) break;
            // On a cable connection the state has to be asked for. Doing so before the pause gives
            // the reply time to arrive for the next round.
            if (locked->isCableConnection()) control->pollAutoFocusState();
            pause(*wait);
        }

        LogStream::debug(DefaultLogTag) << ShutterPrefix << "autofocus took "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                        << "ms and focus was " << state;
        // The final state is logged but not judged: the capture or the stop follows whichever
        // state ended the wait.
        return true;
    }

    // After the focus: the press's own operation (`code`), or the autofocus stopped; either answers `op`.
    void finishPhase(std::optional<IPPTOpCode> code, std::vector<uint32_t> arguments, const Operation& op) {
        const auto locked = connection.lock();
        const auto queue = queueService.lock();
        if (!locked || !queue) {
            op.answerWith(failedResult("could not acquire auto focus"));
            return;
        }
        if (code) {
            auto qTask =
                queue->createQTaskFromTask(op.task, {operation(locked, *code, std::move(arguments))}, QTask::Tag::NONE);
            // The callback takes its own copy of `op`, so the operation outlasts the phase's
            // thread and ends with the capture.
            qTask->onFinished = [self = shared_from_this(), op](const QTaskResult& result) {
                if (succeeded(result.status)) {
                    self->awaitingRelease = true;
                    op.answerWith(Result(ResultCode::SUCCESS));
                } else {
                    op.answerWith(failedResult("press shutter operation failed after AutoFocus"));
                }
            };
            queue->getQHandler()->add(qTask);
            return;
        }
        // No capture was asked for, as after setting a focus point, so the stop command is what
        // completes the operation.
        auto stop =
            operation(locked, IPPTOpCode::KAControlAutoFocus, {static_cast<uint32_t>(ControlAutoFocusCommand::STOP)});
        stop->onFinished = [op](const IPPTOperationResult& result) {
            op.answerWith(succeeded(result.status) ? Result(ResultCode::SUCCESS)
                                                   : failedResult("failed to stop AutoFocus"));
        };
        queue->getQHandler()->add(queue->createQTaskFromTask(op.task, {stop}, QTask::Tag::NONE));
    }

    // Sends no request of its own to the camera, so the phase can use it when its own read has not
    // answered yet.
    std::optional<SettingValue> cachedFocusMode() const {
        const auto locked = connection.lock();
        const auto settings = locked ? locked->getIPPTSettingService() : nullptr;
        if (!settings) return std::nullopt;
        const auto cached = settings->getCachedSetting(SettingType::FOCUS_MODE);
        return cached ? std::optional(cached->current) : std::nullopt;
    }

    TaskHandle release(Callback callback) {
        const auto queue = queueService.lock();
        const auto locked = connection.lock();
        const auto control = locked ? locked->getControlService() : nullptr;
        if (!queue || !locked || !control) return refuse(callback, "ConnectionService nullptr");
        // In video mode the press itself switches the recording on and off. The release has
        // nothing to send and succeeds at once, without waiting for the lock.
        if (control->getCaptureMode() == CaptureMode::VIDEO) {
            awaitingRelease = false;
            answerApplication(callback, Result(ResultCode::SUCCESS));
            return nullptr;
        }
        // Waits for a running press, including its autofocus phase, so that the commands ending an
        // exposure come after the one that started it.
        if (!shutterLock.acquire()) return refuse(callback, "ConnectionService nullptr");
        // Passed as a photo release, so the guard clears the press and the pending capture however
        // this operation ends, and the next press is let in.
        const auto op = begin(std::move(callback), queue->createTask(Priority::REAL_TIME), true);
        // Only logged: the release goes on, so an exposure or autofocus that still runs is ended.
        if (!awaitingRelease) {
            LogStream::error(DefaultLogTag)
                << "IPPTShutterController::releaseShutter: releasing but shutter is not pressed";
        }
        const auto drive = getSetting(SettingType::DRIVE_MODE);
        const auto program = getSetting(SettingType::EXPOSURE_PROGRAM);
        waitForPromises({drive, program}, [self = shared_from_this(), op, drive, program] {
            // Unlike in the press, a failed read is no error here: an empty value compares unequal
            // to bulb and counts as not continuous, so that command is simply left out.
            const auto driveMode = valueOf(drive);
            const bool bulb = valueOf(program) == SettingValue::EXPOSURE_PROGRAM_BULB;
            const bool continuous = driveMode && isContinousDriveMode(*driveMode);
            const auto locked = self->connection.lock();
            const auto queue = self->queueService.lock();
            if (!locked || !queue) {
                op.answerWith(failedResult("ConnectionService nullptr"));
                return;
            }
            // With bulb and a running autofocus the list is the bulb command with 1, then the
            // autofocus stop. For a single shot without autofocus it stays empty, and the task's
            // end still gives the answer.
            std::vector<std::shared_ptr<QCommand>> commands;
            if (bulb || continuous) {
                commands.push_back(operation(
                    locked, bulb ? IPPTOpCode::KAControlBulbExposure : IPPTOpCode::KAControlContinuousExposure, {1}));
            }
            if (self->autoFocusRunning) {
                commands.push_back(operation(locked, IPPTOpCode::KAControlAutoFocus,
                                             {static_cast<uint32_t>(ControlAutoFocusCommand::STOP)}));
            }
            auto qTask = queue->createQTaskFromTask(op.task, std::move(commands), QTask::Tag::NONE);
            qTask->onFinished = [self, op](const QTaskResult& result) {
                // Cleared on failure as well, so a release that the camera refused does not block
                // the presses after it.
                self->awaitingRelease = false;
                self->autoFocusRunning = false;
                op.answerWith(succeeded(result.status) ? Result(ResultCode::SUCCESS)
                                                       : failedResult("failed to capture image after autofocus"));
            };
            queue->getQHandler()->add(qTask);
        });
        return op.task;
    }

    TaskHandle focusPoint(uint32_t x, uint32_t y, Callback callback) {
        const auto locked = connection.lock();
        if (!locked) return refuse(callback, "ConnectionService nullptr");
        const auto queue = locked->getQueueService();
        const auto info = locked->getInfoService();
        if (!info || !info->isFeatureSupported(Feature::AUTO_FOCUS))
            return refuse(callback, "camera does not support AutoFocus");
        if (!queue) return refuse(callback, "ConnectionService nullptr");
        // Setting a focus point does not queue up behind a capture; it is refused while the lock
        // is taken.
        if (!shutterLock.tryAcquire())
            return refuse(callback, "cannot setFocusPoint, another shutter operation is in progress");
        // Started without a task, which is created only once the checks below have passed. The
        // guard already exists, so leaving early frees the lock and gives the answer.
        auto op = begin(std::move(callback), nullptr, false);
        // Checked with the lock held. A press claims its flag before it asks for the lock, so one
        // that is waiting right now is seen here and gets its turn.
        if (shutterPressed || videoRecording) {
            op.answerWith(failedResult("refusing to setFocusPoint because a capture is in progress"));
            return nullptr;
        }
        op.task = queue->createTask(Priority::REAL_TIME);
        const auto touch = ensureTouchMode(op.task);
        touch->onFinished([self = shared_from_this(), op, touch, x, y] {
            // Read straight from `stored`, because this continuation runs under the promise's own
            // lock.
            if (!touch->stored || !touch->stored->succeeded) {
                op.answerWith(failedResult("failed to switch to AutoFocusTouch mode"));
                return;
            }
            const auto locked = self->connection.lock();
            const auto queue = self->queueService.lock();
            if (!locked || !queue) {
                op.answerWith(failedResult("ConnectionService nullptr"));
                return;
            }
            auto position = operation(locked, IPPTOpCode::KASetFocusCrossPosition, {x, y});
            position->onFinished = [self, op](const IPPTOperationResult& result) {
                if (!succeeded(result.status)) {
                    LogStream::error(DefaultLogTag) << "IPPTControlServiceImpl: could not set focus position";
                    op.answerWith(failedResult());
                    return;
                }
                // The phase takes over `op`, so the shutter lock stays held until the autofocus
                // has been started, awaited and stopped.
                self->executeAutoFocus(std::nullopt, {}, op);
            };
            queue->getQHandler()->addUniqueByTag(
                queue->createQTaskFromTask(op.task, {position}, QTask::Tag::SET_FOCUS_POINT));
        });
        return op.task;
    }

    // Every early exit fails the promise instead of leaving it open, as `focusPoint` holds the
    // shutter lock until it is answered.
    std::shared_ptr<PromiseImpl<std::string>> ensureTouchMode(const std::shared_ptr<TaskImpl>& task) {
        auto promise = std::make_shared<PromiseImpl<std::string>>();
        const auto locked = connection.lock();
        if (!locked) {
            promise->fail();
            return promise;
        }
        const auto settings = locked->getIPPTSettingService();
        const auto info = locked->getInfoService();
        if (!info || !info->isFeatureSupported(Feature::AUTO_FOCUS_MODE_TOUCH)) {
            LogStream::warn(DefaultLogTag)
                << ShutterPrefix << "cannot switch to AutoFocusMode Touch - not supported by camera";
            promise->fail();
            return promise;
        }
        if (!settings) {
            promise->fail();
            return promise;
        }
        const auto afMode = settings->getSettingPromise(SettingType::AF_MODE, task);
        const auto focusMode = settings->getSettingPromise(SettingType::FOCUS_MODE, task);
        const auto touchAf = settings->getSettingPromise(SettingType::TOUCH_AF, task);
        // Touch mode means three settings together: focus mode AF, touch autofocus on, and AF mode
        // field. Each wanted value is paired with the read of its current one, and those reads run
        // under the caller's task.
        return switchSettings(settings, task,
                              {{focusMode, SettingValue::FOCUS_MODE_AF},
                               {touchAf, SettingValue::TOUCH_AF_ON},
                               {afMode, SettingValue::AF_MODE_FIELD}},
                              {ShutterPrefix, "camera already in AutoFocusTouch mode", "switching to AutoFocusAuto",
                               "failed to switch to AutoFocusTouch mode",
                               "successfully switched to AutoFocusTouch mode"});
    }
};

IPPTShutterController::IPPTShutterController(const std::shared_ptr<IPPTConnectionServiceImpl>& connection)
    : _core(std::make_shared<Core>(connection)) {}

// Closing comes first, so that the waits of a running phase end and the join below is short. The
// thread is moved out under the mutex and let go after it, since the phase needs that mutex to
// finish.
IPPTShutterController::~IPPTShutterController() {
    _core->close();
    OwnedThread thread;
    {
        std::lock_guard lock(_core->threadMutex);
        thread = std::move(_core->autoFocusThread);
    }
    thread.release();
}

// Only wakes and closes; the thread is joined by the destructor. Nothing opens the core again, so
// later photo presses are refused.
void IPPTShutterController::stop() { _core->close(); }

// Written without a lock while the stages read it from their own threads, so it belongs before the
// first operation.
void IPPTShutterController::setTiming(ShutterTiming timing) { _core->timing = std::move(timing); }

IPPTShutterController::TaskHandle IPPTShutterController::pressShutter(Callback callback) {
    return _core->press(std::move(callback));
}

IPPTShutterController::TaskHandle IPPTShutterController::releaseShutter(Callback callback) {
    return _core->release(std::move(callback));
}

IPPTShutterController::TaskHandle IPPTShutterController::setFocusPoint(uint32_t x, uint32_t y, Callback callback) {
    return _core->focusPoint(x, y, std::move(callback));
}

// Does not take the shutter lock, unlike `setFocusPoint`, so the caller has to see to the order
// with other operations.
std::shared_ptr<PromiseImpl<std::string>>
IPPTShutterController::ensureCameraInTouchMode(const std::shared_ptr<TaskImpl>& task) {
    return _core->ensureTouchMode(task);
}

} // namespace libkavro
