/*
 * Answers capture-mode and autofocus requests and measures the live-view frame rate. A request
 * settled here is answered through its callback and returns a null task handle; a supported
 * autofocus switch goes on to the virtual `setTouchAFMode` or `setAutoAFMode`, whose handle is
 * returned. `updateLiveViewFPS` publishes the time and count that the two frame getters read
 * without taking the lock.
 */
#include "control/ControlServiceImpl.h"

#include "connection/ConnectionServiceImpl.h"
#include "connection/InfoService.h"
#include "foundation/Logging.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"

#include <limits>

namespace libkavro {

namespace {

std::vector<CaptureMode> supportedCaptureModes(const std::shared_ptr<InfoService>& info) {
    // PHOTO is offered even without an info service; VIDEO needs one that reports the feature.
    std::vector<CaptureMode> modes{CaptureMode::PHOTO};
    if (info && info->isFeatureSupported(Feature::VIDEO_RECORDING)) modes.push_back(CaptureMode::VIDEO);
    return modes;
}

} // namespace

// The state handler must exist before `_recordingManager`, which takes it. Members are built in
// the order the class declares them, so keep the two declarations in that order.
ControlServiceImpl::ControlServiceImpl(const std::shared_ptr<QueueServiceImpl>& queue,
                                       const std::shared_ptr<ConnectionServiceImpl>& connection,
                                       const std::shared_ptr<InfoService>& info)
    : _cameraStateHandler(std::make_shared<CameraStateCallbackHandler>(
          [this](CameraState state) { onCameraStateChanged(std::move(state)); })),
      _recordingManager(_cameraStateHandler, supportedCaptureModes(info)),
      _queueService(queue),
      _connection(connection),
      _clock(std::chrono::steady_clock::now) {}

ControlServiceImpl::~ControlServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing ControlServiceImpl"; }

ControlService::TaskHandle ControlServiceImpl::setRemoteStatus(RemoteFunction, RemoteStatus, Callback callback) {
    if (callback)
        answerApplication(callback, makeResult(ResultCode::OPERATION_NOT_SUPPORTED, std::nullopt,
                                               "Camera does not support set remote status"));
    return nullptr;
}

ControlService::TaskHandle ControlServiceImpl::setCaptureMode(CaptureMode mode, Callback callback) {
    try {
        // A refusal arrives as a `LibkavroException`; its result becomes the answer, so the caller
        // sees no such exception from here.
        _recordingManager.setCaptureMode(mode);
    } catch (const LibkavroException& refused) {
        answerApplication(callback, refused.getResult());
        return nullptr;
    }
    answerApplication(callback, Result(ResultCode::SUCCESS));
    return nullptr;
}

ControlService::TaskHandle ControlServiceImpl::setAutoFocusMode(AutoFocusMode mode, Callback callback) {
    const auto connection = _connection.lock();
    const auto info = connection ? connection->getInfoService() : nullptr;
    if (!info) {
        answerApplication(callback, Result(ResultCode::OPERATION_FAILED, ResultPayload()));
        return nullptr;
    }
    // TOUCH alone takes this branch; any other mode is handled as AUTO below.
    if (mode == AutoFocusMode::TOUCH) {
        if (info->isFeatureSupported(Feature::AUTO_FOCUS_MODE_TOUCH)) return setTouchAFMode(std::move(callback));
        if (callback)
            answerApplication(callback, Result(ResultCode::OPERATION_NOT_SUPPORTED, ResultPayload(),
                                               "Camera does not support TOUCH focus mode"));
        return nullptr;
    }
    if (info->isFeatureSupported(Feature::AUTO_FOCUS_MODE_AUTO)) return setAutoAFMode(std::move(callback));
    if (callback)
        answerApplication(callback, Result(ResultCode::OPERATION_NOT_SUPPORTED, ResultPayload(),
                                           "Camera does not support AUTO focus mode"));
    return nullptr;
}

void ControlServiceImpl::observeCameraState(std::shared_ptr<CameraStateCallback> callback) {
    _cameraStateHandler->setCallback(std::move(callback));
}

void ControlServiceImpl::setClock(Clock clock) {
    // An empty clock is ignored, because `_now` calls `_clock` without checking it.
    if (clock) _clock = std::move(clock);
}

std::chrono::steady_clock::time_point ControlServiceImpl::_now() const { return _clock(); }

void ControlServiceImpl::updateLiveViewFPS() {
    const auto now = _now();
    std::lock_guard lock(_frameTimeMutex);
    _lastFrameTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The new frame goes in before old ones are dropped, so it counts itself. With frames at 0.0,
    // 0.5, 1.0 and 1.2 seconds, the last call drops the first and publishes 3; a frame exactly one
    // second old still counts.
    _frameTimes.push_back(now);
    while (!_frameTimes.empty() && now - _frameTimes.front() > std::chrono::seconds(1)) _frameTimes.pop_front();
    // The cap of 32767 fits `uint16_t`, so the cast cannot wrap.
    _liveViewFps = static_cast<uint16_t>(std::min<size_t>(_frameTimes.size(), std::numeric_limits<int16_t>::max()));
}

std::chrono::steady_clock::time_point ControlServiceImpl::getLastFrameTime() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(_lastFrameTime.load()));
}

// The count changes only when a frame is counted; once frames stop, it keeps its last value, and
// `getLastFrameTime` tells how old that is.
uint16_t ControlServiceImpl::getLiveViewFps() const { return _liveViewFps; }

} // namespace libkavro
