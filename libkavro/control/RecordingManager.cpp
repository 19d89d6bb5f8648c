#include "control/RecordingManager.h"
#include "foundation/LibraryMutex.h"

#include <algorithm>
#include <stdexcept>

namespace libkavro {

CameraStateCallbackHandler::CameraStateCallbackHandler(InternalCallback internalCallback)
    : _internalCallback(std::move(internalCallback)) {}

void CameraStateCallbackHandler::update(const std::function<void(CameraState&)>& mutator) {
    if (!mutator) return;
    const CameraState before = _state;
    mutator(_state);
    if (_state == before) return;
    std::shared_ptr<CameraStateCallback> callback;
    {
        std::lock_guard lock(_publishedMutex);
        _published = _state;
        callback = _callback;
    }
    if (callback) callback->onCameraState(_state);
    if (_internalCallback) _internalCallback(_state);
}

void CameraStateCallbackHandler::setCallback(std::shared_ptr<CameraStateCallback> callback) {
    if (!callback) return;
    CameraState current;
    {
        std::lock_guard lock(_publishedMutex);
        _callback = callback;
        current = _published;
    }
    callback->onCameraState(current);
}

CameraState CameraStateCallbackHandler::state() const {
    std::lock_guard lock(_publishedMutex);
    return _published;
}

RecordingManager::ModeSetter& RecordingManager::ModeSetter::operator=(ModeSetter&& other) noexcept {
    if (this != &other) {
        if (_complete) _complete(false);
        _complete = std::exchange(other._complete, nullptr);
    }
    return *this;
}

RecordingManager::ModeSetter::~ModeSetter() {
    if (_complete) _complete(false);
}

void RecordingManager::ModeSetter::set() {
    if (!_complete) throw std::runtime_error("Must not use ModeSetter twice");
    std::exchange(_complete, nullptr)(true);
}

RecordingManager::RecordingManager(std::shared_ptr<CameraStateCallbackHandler> handler,
                                   std::vector<CaptureMode> supportedModes)
    : _cameraStateHandler(std::move(handler)), _supportedCaptureModes(std::move(supportedModes)) {}

CaptureMode RecordingManager::getCaptureMode() const { return _cameraStateHandler->state().captureMode; }

std::optional<Seconds> RecordingManager::getVideoRecordingDuration() const {
    return _cameraStateHandler->state().videoRecordingDuration;
}

bool RecordingManager::isRecordingVideo() const {
    const auto state = _cameraStateHandler->state();
    return state.captureMode == CaptureMode::VIDEO && state.videoRecordingDuration.has_value();
}

std::unique_lock<LibraryMutex> RecordingManager::_takeLock() const {
    std::unique_lock lock(_mutex);
    _modeChanged.wait(lock, [this] { return !_modeChangePending; });
    return lock;
}

std::optional<RecordingManager::ModeSetter> RecordingManager::makeModeSetter(CaptureMode mode) {
    if (std::find(_supportedCaptureModes.begin(), _supportedCaptureModes.end(), mode) == _supportedCaptureModes.end())
        throw NotSupportedException();
    const auto lock = _takeLock();
    const auto state = _cameraStateHandler->state();
    if (mode == state.captureMode) return std::nullopt;
    if ((mode != CaptureMode::VIDEO && state.videoRecordingDuration) || (mode != CaptureMode::PHOTO && state.selfTimer))
        throw InvalidStateException();
    _modeChangePending = true;
    return ModeSetter([this, mode](bool apply) { _completeModeChange(mode, apply); });
}

void RecordingManager::_completeModeChange(CaptureMode mode, bool apply) {
    {
        std::lock_guard lock(_mutex);
        if (apply) _cameraStateHandler->update([mode](CameraState& state) { state.captureMode = mode; });
        _modeChangePending = false;
    }
    _modeChanged.notify_all();
}

void RecordingManager::setCaptureMode(CaptureMode mode) {
    if (auto setter = makeModeSetter(mode)) setter->set();
}

void RecordingManager::updateVideoRecordingDuration(std::optional<Seconds> duration) {
    const auto lock = _takeLock();
    const auto state = _cameraStateHandler->state();
    if (state.videoRecordingDuration == duration) return;
    const bool videoSupported = std::find(_supportedCaptureModes.begin(), _supportedCaptureModes.end(),
                                          CaptureMode::VIDEO) != _supportedCaptureModes.end();
    if (state.captureMode != CaptureMode::VIDEO && !videoSupported) return;
    _cameraStateHandler->update([&duration](CameraState& changed) {
        changed.videoRecordingDuration = duration;
        changed.captureMode = CaptureMode::VIDEO;
    });
}

void RecordingManager::updateSelfTimer(std::optional<Seconds> remaining) {
    const auto lock = _takeLock();
    _cameraStateHandler->update([&remaining](CameraState& state) { state.selfTimer = remaining; });
}

} // namespace libkavro
