#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/CameraRecords.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "queue/engine/DeliveryLine.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace libkavro {

// The camera state of one control service and the two observers of its changes: the user's
// `CameraStateCallback` and the service's own hook.
//
// - `update` is called only by the `RecordingManager`, under its mutex; it publishes the change and lines up its
//   delivery. `deliver`, called by the manager once its mutex is let go, runs the line and then the internal hook
//   on the changing thread. Only a real change is delivered.
// - The user's observer runs on a delivery line of its own (`DeliveryLine`): on a completion thread, never on
//   the changing thread (which may be a task queue's worker), with no library lock held, one state at a time and
//   in the order of the changes; it hears the state current when it was installed first. Past that first one, the
//   line keeps only the latest state not yet delivered, so a slow observer skips to it and the line's memory stays
//   bounded. The line
//   holds the observer and the states it delivers, so an observer may change the mode, disconnect or let go of the
//   last owner of the library.
// - `close` (the control service's stop, before a disconnect answers) drops the states not yet delivered and any
//   later one: nothing of the connection reaches the observer after its end.
// - Readers take the published copy (`state`), which is replaced whole after each change: no reader, and no
//   observer installed meanwhile, sees a half-written state.
// - Lock order: the manager's mutex, then `_publishedMutex`, then the line's (leaves, never held while an observer
//   runs).
class CameraStateCallbackHandler {
public:
    using InternalCallback = std::function<void(CameraState)>;

    explicit CameraStateCallbackHandler(InternalCallback internalCallback);

    // Runs `mutator` on the state; when the state changed, publishes it, lines up the user's observer and returns
    // the new state for `deliver`.
    std::optional<CameraState> update(const std::function<void(CameraState&)>& mutator);
    // Delivers what `update` lined up, then tells the internal hook; no library lock may be held.
    void deliver(const std::optional<CameraState>& changed);
    // Replaces the user's observer, which hears the current state first; an empty pointer is ignored.
    void setCallback(std::shared_ptr<CameraStateCallback> callback);
    // The published state.
    CameraState state() const;
    // No state is delivered from now on; the one being delivered is not waited for.
    void close();

private:
    // Changed only through `update`, under the recording manager's mutex.
    CameraState _state;
    const InternalCallback _internalCallback;
    // Guards `_published` and `_callback`, and the order of what enters `_line`; taken after the recording
    // manager's mutex.
    mutable LibraryMutex _publishedMutex;
    CameraState _published;
    std::shared_ptr<CameraStateCallback> _callback;
    const std::shared_ptr<DeliveryLine> _line = DeliveryLine::make();
};

// The capture mode, the video recording and the self-timer of a control service, changed one at a time.
//
// - A mode change is prepared with `makeModeSetter` and applied or dropped through the setter; while one is pending
//   every other change (mode, recording duration, self-timer) waits, and readers still see the old mode.
// - Readers (`getCaptureMode`, `getVideoRecordingDuration`, `isRecordingVideo`) read the handler's published
//   state without this mutex, so an observer may read them.
// - Observers are told after `_mutex` is let go (see `CameraStateCallbackHandler`): an observer may call any
//   operation of this manager.
// - A `ModeSetter` must not outlive its manager.
class RecordingManager {
public:
    // The one completion of a prepared mode change: `set()` applies it; dropping the setter abandons it.
    class ModeSetter {
    public:
        explicit ModeSetter(std::function<void(bool)> complete) : _complete(std::move(complete)) {}
        ModeSetter(ModeSetter&& other) noexcept : _complete(std::exchange(other._complete, nullptr)) {}
        // Abandons the change this setter still holds before it takes over the other's.
        ModeSetter& operator=(ModeSetter&& other) noexcept;
        ModeSetter(const ModeSetter&) = delete;
        ModeSetter& operator=(const ModeSetter&) = delete;
        ~ModeSetter();

        // Applies the change; throws std::runtime_error "Must not use ModeSetter twice" on an empty setter.
        void set();

    private:
        std::function<void(bool)> _complete;
    };

    class NotSupportedException : public LibkavroException {
    public:
        NotSupportedException() : LibkavroException(makeResult(ResultCode::OPERATION_NOT_SUPPORTED, ResultPayload())) {}
    };
    class InvalidStateException : public LibkavroException {
    public:
        InvalidStateException() : LibkavroException(makeResult(ResultCode::ILLEGAL_STATE, ResultPayload())) {}
    };

    RecordingManager(std::shared_ptr<CameraStateCallbackHandler> handler, std::vector<CaptureMode> supportedModes);

    CaptureMode getCaptureMode() const;
    std::optional<Seconds> getVideoRecordingDuration() const;
    // In VIDEO mode with a recording duration.
    bool isRecordingVideo() const;
    const std::vector<CaptureMode>& getSupportedCaptureModes() const { return _supportedCaptureModes; }

    // Throws NotSupportedException for a mode not supported, InvalidStateException for PHOTO while a video records
    // or VIDEO while the self-timer runs; no setter when the mode is current. Waits for a pending change first.
    std::optional<ModeSetter> makeModeSetter(CaptureMode mode);
    // `makeModeSetter`, then `set`.
    void setCaptureMode(CaptureMode mode);
    // A changed duration switches to VIDEO (also an empty one) when the camera supports video or is in VIDEO.
    void updateVideoRecordingDuration(std::optional<Seconds> duration);
    void updateSelfTimer(std::optional<Seconds> remaining);

private:
    // Locks `_mutex` once no mode change is pending.
    std::unique_lock<LibraryMutex> _takeLock() const;
    void _completeModeChange(CaptureMode mode, bool apply);
    // Runs `mutator` through the handler under `_mutex` (taken by `_takeLock`), then delivers after unlocking.
    void _change(const std::function<void(CameraState&)>& mutator);

    const std::shared_ptr<CameraStateCallbackHandler> _cameraStateHandler;
    const std::vector<CaptureMode> _supportedCaptureModes;
    // Guards every change of the state and `_modeChangePending`; taken before the handler's published lock.
    mutable LibraryMutex _mutex;
    mutable LibraryCondition _modeChanged;
    bool _modeChangePending = false;
};

} // namespace libkavro
