/*
 * Turns camera requests into queued camera operations and reports their outcome through the
 * caller's callback. A method first locks the weak connection and queue and checks its arguments,
 * answering at once if something is missing. Otherwise it creates a task, attaches the completion
 * handlers, adds the work to the queue and returns the task as the caller's handle. The autofocus
 * switches instead wait for a settings switch to settle, and touch focus ends in the shutter
 * controller once the point has been converted to sensor coordinates.
 */
#include "control/IPPTCameraCommands.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "control/ControlAnswers.h"
#include "control/IPPTLiveViewStreamReader.h"
#include "control/IPPTShutterController.h"
#include "control/RecordingManager.h"
#include "control/SettingSwitch.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace libkavro {

using control_answers::answerAtOnce;
using control_answers::failedResult;
using control_answers::operationOf;
using control_answers::Prefix;
using control_answers::succeeded;

namespace {

// The angle by which the camera's orientation turns a touch point, in degrees; none for upright or unknown.
std::optional<float> rotationOf(std::optional<SettingValue> orientation) {
    // An orientation that is not known gives no angle, and `setFocusPoint` then uses the point as
    // it came.
    if (!orientation) return std::nullopt;
    switch (mapImageOrientation(*orientation)) {
    case ImageOrientation::RIGHT: return 90.0F;
    case ImageOrientation::BOTTOM: return 180.0F;
    case ImageOrientation::LEFT: return 270.0F;
    default: return std::nullopt;
    }
}

std::string describe(IPPTControlConnectionCommand command, IPPTControlConnectionService service) {
    // Pairing is worded as Bluetooth whatever `service` says. The phrase must read well after
    // "attempting to" and "failed to" and before "success", as the log lines use it in all three
    // places.
    if (command == IPPTControlConnectionCommand::DISABLE_PAIRING) return "disable Bluetooth pairing";
    if (command == IPPTControlConnectionCommand::ENABLE_PAIRING) return "enable Bluetooth pairing";
    // With the pairing commands gone, anything but DISABLE reads as "enable": DISABLE with WIFI
    // gives "disable WiFi".
    return std::string(command == IPPTControlConnectionCommand::DISABLE ? "disable" : "enable") + " " +
           (service == IPPTControlConnectionService::WIFI ? "WiFi" : "Bluetooth");
}

// Answers `callback` once the switch `switched` has settled: success, or its failure with the value it stored.
template <typename Switch>
void answerWhenSettled(const std::shared_ptr<Switch>& switched, const ControlService::Callback& callback) {
    // The closure holds `switched` itself, so the stored outcome can still be read when the
    // completion runs, after the method that started the switch has returned.
    switched->onFinished([switched, callback] {
        if (!callback) return;
        if (switched->stored && switched->stored->succeeded) {
            callback->success();
            return;
        }
        // A switch may settle without having stored anything; the failure then carries no value.
        answerApplication(callback, failedResult(switched->stored ? switched->stored->value : std::nullopt));
    });
}

} // namespace

IPPTCameraCommands::IPPTCameraCommands(std::weak_ptr<IPPTConnectionServiceImpl> connection,
                                       std::weak_ptr<QueueServiceImpl> queue, RecordingManager& recordingManager,
                                       IPPTShutterController& shutterController, SensorSize sensorSize)
    : _vendorConnection(std::move(connection)),
      _queueService(std::move(queue)),
      _recordingManager(recordingManager),
      _shutterController(shutterController),
      _sensorSize(std::move(sensorSize)) {}

// Autofocus mode and touch focus.

ControlService::TaskHandle IPPTCameraCommands::setTouchAFMode(Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = connection ? connection->getQueueService() : nullptr;
    if (!queue) return answerAtOnce(callback, failedResult("ConnectionService nullptr"));
    const auto task = queue->createTask(Priority::HIGH);
    // The shutter controller works on the task created here, so the handle returned to the caller
    // is the one the switch runs under.
    const auto touch = _shutterController.ensureCameraInTouchMode(task);
    answerWhenSettled(touch, callback);
    return task;
}

ControlService::TaskHandle IPPTCameraCommands::setAutoAFMode(Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = connection ? connection->getQueueService() : nullptr;
    const auto settings = connection ? connection->getIPPTSettingService() : nullptr;
    // Both services are needed before a task is created, so a refusal leaves no task behind.
    if (!queue || !settings) return answerAtOnce(callback, failedResult());
    const auto task = queue->createTask(Priority::NORMAL);
    // Both settings are read under the same task that carries the switch, so the caller gets one
    // handle for the reads and the change.
    const auto afMode = settings->getSettingPromise(SettingType::AF_MODE, task);
    const auto focusMode = settings->getSettingPromise(SettingType::FOCUS_MODE, task);
    // Each promise is paired with the value its setting must reach: AF for the focus mode,
    // automatic recognition for the AF mode. The texts are the log lines for the possible
    // outcomes.
    const auto switched = switchSettings(
        settings, task, {{focusMode, SettingValue::FOCUS_MODE_AF}, {afMode, SettingValue::AF_MODE_AUTO_RECOGNIZE}},
        {Prefix, "camera already in AutoFocusAuto", "switching to AutoFocusAuto",
         "failed to switch to AutoFocusAuto mode", "successfully switched to AutoFocusAuto mode"});
    answerWhenSettled(switched, callback);
    return task;
}

std::optional<SettingValue>
IPPTCameraCommands::getCameraOrientation(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    const auto settings = connection ? connection->getIPPTSettingService() : nullptr;
    // A missing settings service and a setting not yet cached look the same to the caller: no
    // orientation.
    if (!settings) return std::nullopt;
    const auto cached = settings->getCachedSetting(SettingType::ORIENTATION);
    return cached ? std::optional(cached->current) : std::nullopt;
}

ControlService::TaskHandle IPPTCameraCommands::setFocusPoint(const PointFloat2d& point, Callback callback) {
    // Written so that a coordinate that is not a number fails too.
    const auto within = [](float value) { return value >= 0.0F && value <= 1.0F; };
    // Checked before the connection, so a bad point answers INVALID_PARAMETER even when the camera
    // is gone.
    if (!within(point.x) || !within(point.y)) {
        return answerAtOnce(
            callback, Result(ResultCode::INVALID_PARAMETER, ResultPayload(), "the focus point must lie within 0 to 1"));
    }
    const auto connection = _vendorConnection.lock();
    if (!connection) return answerAtOnce(callback, failedResult());
    // The size is asked for on each call rather than kept, so the conversion uses what the live
    // view knows now.
    const auto sensor = _sensorSize();
    if (!sensor) {
        LogStream::error(DefaultLogTag) << Prefix << "could not determine focus point due to unknown sensor size";
        return answerAtOnce(callback, failedResult());
    }
    float x = point.x;
    float y = point.y;
    // The point is turned about the centre of the frame, hence the shift by 0.5 before and after.
    // At 90 degrees, (0.75, 0.5) has offsets 0.25 and 0 and becomes about (0.5, 0.25); on a 6000
    // by 4000 sensor that is about (3000, 1000).
    if (const auto degrees = rotationOf(getCameraOrientation(connection))) {
        const float theta = *degrees * std::numbers::pi_v<float> / 180.0F;
        // Both offsets are taken before `x` is overwritten, since the new `y` needs the old `x` as
        // well.
        const float dx = x - 0.5F;
        const float dy = y - 0.5F;
        x = dx * std::cos(theta) + dy * std::sin(theta) + 0.5F;
        y = -dx * std::sin(theta) + dy * std::cos(theta) + 0.5F;
    }
    // Rounding may leave a turned point a hair outside the frame; the camera's coordinates stay within it, and a
    // size no frame should have named is refused rather than converted out of range.
    const auto scaled = [](float value, float size) -> std::optional<uint32_t> {
        // The product is formed in double because a float cannot hold every whole number above
        // 16777216, nor the exact `uint32_t` maximum compared with below.
        const double point = std::clamp(static_cast<double>(value) * size, 0.0, static_cast<double>(size));
        // The negated form also refuses a product that is not a number, for which both comparisons
        // are false. Converting such a value, or one too large, to an integer would be undefined
        // behaviour.
        if (!(point >= 0.0 && point <= std::numeric_limits<uint32_t>::max())) return std::nullopt;
        return static_cast<uint32_t>(point);
    };
    const auto cameraX = scaled(x, sensor->first);
    const auto cameraY = scaled(y, sensor->second);
    if (!cameraX || !cameraY) {
        LogStream::error(DefaultLogTag) << Prefix << "could not determine focus point: sensor size out of range";
        return answerAtOnce(callback, failedResult());
    }
    // The callback is moved on, so from here the answer comes from the shutter controller.
    return _shutterController.setFocusPoint(*cameraX, *cameraY, std::move(callback));
}

// Capture mode.

ControlService::TaskHandle IPPTCameraCommands::setCaptureMode(CaptureMode mode, Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) return answerAtOnce(callback, failedResult());
    // This may throw, so it runs before a task is created: a refused mode leaves nothing in the
    // queue.
    auto setter = _recordingManager.makeModeSetter(mode); // its refusals go to the caller
    // No setter means there is no change to make, so success is answered without asking the
    // camera.
    if (!setter) return answerAtOnce(callback, Result(ResultCode::SUCCESS));
    const bool video = mode == CaptureMode::VIDEO;
    // The two directions mirror each other. To VIDEO, photo live view gets 1 and then video
    // recording gets 2; to PHOTO, video recording gets 3 first and then photo live view gets 0.
    std::vector<std::shared_ptr<QCommand>> commands{
        video ? operationOf(connection, IPPTOpCode::KAControlPhotoLiveView, {1})
              : operationOf(connection, IPPTOpCode::KAControlVideoRecording, {3}),
        video ? operationOf(connection, IPPTOpCode::KAControlVideoRecording, {2})
              : operationOf(connection, IPPTOpCode::KAControlPhotoLiveView, {0})};
    const auto task = queue->createTask(Priority::HIGH);
    auto qTask = queue->createQTaskFromTask(task, std::move(commands), QTask::Tag::NONE);
    // The setter stands for the pending change. Sharing it through a pointer lets each copy of the
    // completion closure refer to that one change, and lets a failure end it with `reset`.
    auto holder = std::make_shared<std::optional<RecordingManager::ModeSetter>>(std::move(setter));
    // The mode changes on the worker; the answer, like every other, on a completion thread: it may wait for
    // another operation, which the worker must stay free to run.
    qTask->onFinished = [holder](const QTaskResult& result) {
        if (succeeded(result.status)) {
            (*holder)->set();
            return;
        }
        // The pending change ends before the answer, so that the caller may change the mode again at once.
        holder->reset();
    };
    qTask->onFinishedAsync = [callback](const QTaskResult& result) {
        answerApplication(callback, succeeded(result.status) ? Result(ResultCode::SUCCESS) : failedResult());
    };
    // The handlers are set before the task is added, because the worker may run it at once.
    queue->getQHandler()->add(qTask);
    return task;
}

// Remote status, Wi-Fi and pairing.

int32_t IPPTCameraCommands::convertRemoteFunction(RemoteFunction function) {
    // Only PAIRING has a code; -1 makes `setRemoteStatus` refuse the request.
    return function == RemoteFunction::PAIRING ? 0 : -1;
}

int32_t IPPTCameraCommands::convertRemoteStatus(RemoteStatus status) {
    switch (status) {
    case RemoteStatus::FAILED: return 0;
    case RemoteStatus::SUCCESSFUL: return 1;
    }
    // Reached only by a value cast from outside the enumeration.
    return -1;
}

ControlService::TaskHandle IPPTCameraCommands::setRemoteStatus(RemoteFunction function, RemoteStatus status,
                                                               Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) return answerAtOnce(callback, failedResult());
    const int32_t functionCode = convertRemoteFunction(function);
    const int32_t statusCode = convertRemoteStatus(status);
    // The check must come before the casts below: -1 as `uint32_t` would be sent as 4294967295.
    if (functionCode == -1 || statusCode == -1) {
        LogStream::error(DefaultLogTag) << "Error set remote status, invalid parameter";
        return answerAtOnce(callback, Result(ResultCode::INVALID_PARAMETER, ResultPayload()));
    }
    const auto task = queue->createTask(Priority::NORMAL);
    auto qTask = queue->createQTaskFromTask(
        task,
        {operationOf(connection, IPPTOpCode::KASetRemoteStatus,
                     {static_cast<uint32_t>(functionCode), static_cast<uint32_t>(statusCode)})},
        QTask::Tag::NONE);
    qTask->onFinishedAsync = [callback](const QTaskResult& result) {
        if (succeeded(result.status)) {
            answerApplication(callback, Result(ResultCode::SUCCESS));
            return;
        }
        LogStream::error(DefaultLogTag) << "Error set remote status, operation failed";
        answerApplication(callback, failedResult());
    };
    queue->getQHandler()->add(qTask);
    return task;
}

ControlService::TaskHandle IPPTCameraCommands::sendControlConnectionCommand(IPPTControlConnectionCommand command,
                                                                            IPPTControlConnectionService service,
                                                                            Callback callback) {
    const auto connection = _vendorConnection.lock();
    const auto queue = _queueService.lock();
    // A null callback counts as a refusal here, so a caller that wants no answer must still pass
    // one for the command to be sent.
    if (!connection || !queue || !callback) return answerAtOnce(callback, failedResult());
    const std::string description = describe(command, service);
    LogStream::debug(DefaultLogTag) << Prefix << "attempting to " << description;
    const auto task = queue->createTask(Priority::NORMAL);
    // The enumerators' numbers are the two arguments sent: DISABLE with WIFI sends 1 and 0,
    // ENABLE_PAIRING with BLUETOOTH sends 2 and 1. Renumbering them changes what the camera
    // receives.
    auto qTask =
        queue->createQTaskFromTask(task,
                                   {operationOf(connection, IPPTOpCode::KaControlConnection,
                                                {static_cast<uint32_t>(command), static_cast<uint32_t>(service)})},
                                   QTask::Tag::NONE);
    // The description is captured by copy, since this method has returned by the time the answer
    // arrives.
    qTask->onFinishedAsync = [callback, description](const QTaskResult& result) {
        if (succeeded(result.status)) {
            LogStream::debug(DefaultLogTag) << Prefix << description << " success";
            answerApplication(callback, Result(ResultCode::SUCCESS));
            return;
        }
        LogStream::debug(DefaultLogTag) << Prefix << "failed to " << description;
        answerApplication(callback, failedResult());
    };
    queue->getQHandler()->add(qTask);
    return task;
}

} // namespace libkavro
