/*
 * Changes the camera state one step at a time and tells the observers of it. A change runs under
 * the manager's mutex through the handler's `update`, which compares, publishes and lines up; the
 * result is carried out of the lock and handed to `deliver`. A mode change is split in two:
 * `makeModeSetter` checks it and marks it pending, and the setter's completion applies or drops
 * it. Readers take the published copy, so they don't wait for a pending change.
 */
#include "control/RecordingManager.h"
#include "foundation/LibraryMutex.h"

#include <algorithm>
#include <stdexcept>

namespace libkavro {

CameraStateCallbackHandler::CameraStateCallbackHandler(InternalCallback internalCallback)
    : _internalCallback(std::move(internalCallback)) {}

namespace {

std::function<void()> observerDelivery(std::shared_ptr<CameraStateCallback> callback, CameraState state) {
    return [callback = std::move(callback), state = std::move(state)] { callback->state(state); };
}

} // namespace

std::optional<CameraState> CameraStateCallbackHandler::update(const std::function<void(CameraState&)>& mutator) {
    if (!mutator) return std::nullopt;
    // The copy lets a mutator that assigns an equal value count as no change: nothing is then
    // published or delivered.
    const CameraState before = _state;
    mutator(_state);
    if (_state == before) return std::nullopt;
    // Held over both the publishing and the lining up, so that `setCallback` can't come between
    // them and give a new observer the same state twice.
    std::lock_guard lock(_publishedMutex);
    _published = _state;
    // A slow observer hears the latest state, never a backlog of old ones.
    if (_callback) _line->addLatest(this, observerDelivery(_callback, _state));
    return _state;
}

void CameraStateCallbackHandler::deliver(const std::optional<CameraState>& changed) {
    if (!changed) return;
    _line->flush();
    if (_internalCallback) _internalCallback(*changed);
}

void CameraStateCallbackHandler::setCallback(std::shared_ptr<CameraStateCallback> callback) {
    if (!callback) return;
    {
        std::lock_guard lock(_publishedMutex);
        // Installed and given its first state under one lock: a change published later is lined up
        // behind that state.
        _callback = callback;
        // Never replaced: a new observer hears the state it was installed on first.
        _line->add(observerDelivery(std::move(callback), _published));
    }
    _line->flush();
}

void CameraStateCallbackHandler::close() { _line->close(); }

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
    // Emptied before the call, so that the destructor doesn't complete the change a second time
    // with false.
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
    // Only the completion of the pending setter ends this wait, so a thread must not ask for
    // another change while it still holds an unfinished setter.
    _modeChanged.wait(lock, [this] { return !_modeChangePending; });
    return lock;
}

std::optional<RecordingManager::ModeSetter> RecordingManager::makeModeSetter(CaptureMode mode) {
    if (std::find(_supportedCaptureModes.begin(), _supportedCaptureModes.end(), mode) == _supportedCaptureModes.end())
        throw NotSupportedException();
    const auto lock = _takeLock();
    const auto state = _cameraStateHandler->state();
    if (mode == state.captureMode) return std::nullopt;
    // While a video records in VIDEO, PHOTO is refused; while the self-timer runs in PHOTO, VIDEO
    // is refused.
    if ((mode != CaptureMode::VIDEO && state.videoRecordingDuration) || (mode != CaptureMode::PHOTO && state.selfTimer))
        throw InvalidStateException();
    // The lock ends with this function but the change doesn't: the flag holds other changes off
    // until the setter completes.
    _modeChangePending = true;
    return ModeSetter([this, mode](bool apply) { _completeModeChange(mode, apply); });
}

void RecordingManager::_completeModeChange(CaptureMode mode, bool apply) {
    std::optional<CameraState> changed;
    {
        // Locked directly, not through `_takeLock`: the flag is still set by this very change, and
        // waiting for it here would never end.
        std::lock_guard lock(_mutex);
        if (apply) changed = _cameraStateHandler->update([mode](CameraState& state) { state.captureMode = mode; });
        _modeChangePending = false;
    }
    _modeChanged.notify_all();
    _cameraStateHandler->deliver(changed);
}

void RecordingManager::_change(const std::function<void(CameraState&)>& mutator) {
    std::optional<CameraState> changed;
    {
        const auto lock = _takeLock();
        changed = _cameraStateHandler->update(mutator);
    }
    _cameraStateHandler->deliver(changed);
}

void RecordingManager::setCaptureMode(CaptureMode mode) {
    if (auto setter = makeModeSetter(mode)) setter->set();
}

void RecordingManager::updateVideoRecordingDuration(std::optional<Seconds> duration) {
    const bool videoSupported = std::find(_supportedCaptureModes.begin(), _supportedCaptureModes.end(),
                                          CaptureMode::VIDEO) != _supportedCaptureModes.end();
    // Judged under the lock, on the state it changes.
    _change([&duration, videoSupported](CameraState& changed) {
        // Comes before the mode is touched: in PHOTO with no duration, an empty one leaves PHOTO
        // in place. A duration of 5 then moves to VIDEO, and the empty one that follows clears it
        // but stays in VIDEO.
        if (changed.videoRecordingDuration == duration) return;
        if (changed.captureMode != CaptureMode::VIDEO && !videoSupported) return;
        changed.videoRecordingDuration = duration;
        changed.captureMode = CaptureMode::VIDEO;
    });
}

void RecordingManager::updateSelfTimer(std::optional<Seconds> remaining) {
    _change([&remaining](CameraState& state) { state.selfTimer = remaining; });
}

} // namespace libkavro
