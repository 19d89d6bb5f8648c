#pragma once

#include "connection/ConnectionServices.h"
#include "control/RecordingManager.h"
#include "foundation/LibraryMutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace libkavro {

class ConnectionServiceImpl;
class InfoService;
class QueueServiceImpl;

// The protocol-neutral half of a connection's control service: the camera state with its observers and capture
// modes (`RecordingManager`), the measured live-view frame rate, and the answers of the operations a protocol does
// not override.
//
// - Capture modes: PHOTO, and VIDEO when the info service reports VIDEO_RECORDING; fixed at construction.
// - `setCaptureMode` answers through its callback, on the calling thread: SUCCESS, or the recording manager's
//   refusal (OPERATION_NOT_SUPPORTED, ILLEGAL_STATE). It queues nothing.
// - The frame figures (`getLastFrameTime`, `getLiveViewFps`) are atomics, read from any thread; the window of
//   recent frames is guarded by `_frameTimeMutex` (a leaf lock).
// - The queue and the connection are held weakly.
class ControlServiceImpl : public ControlService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ControlServiceImpl(const std::shared_ptr<QueueServiceImpl>& queue,
                       const std::shared_ptr<ConnectionServiceImpl>& connection,
                       const std::shared_ptr<InfoService>& info);
    ~ControlServiceImpl() override;

    ControlServiceImpl(const ControlServiceImpl&) = delete;
    ControlServiceImpl& operator=(const ControlServiceImpl&) = delete;

    TaskHandle enableLiveView(Callback callback) override = 0;
    TaskHandle disableLiveView(Callback callback) override = 0;
    TaskHandle cycleLiveViewZoom(Callback callback) override = 0;
    TaskHandle setZoomedLiveViewCenterPosition(const Point2d& position, Callback callback) override = 0;
    // TOUCH or AUTO by the camera's features: OPERATION_NOT_SUPPORTED with a message when the camera lacks the
    // mode, OPERATION_FAILED when the connection or its info service is gone; otherwise the switch's answer.
    TaskHandle setAutoFocusMode(AutoFocusMode mode, Callback callback) override;
    TaskHandle setRemoteStatus(RemoteFunction function, RemoteStatus status, Callback callback) override;
    CaptureMode getCaptureMode() const override { return _recordingManager.getCaptureMode(); }
    TaskHandle setCaptureMode(CaptureMode mode, Callback callback) override;
    void observeCameraState(std::shared_ptr<CameraStateCallback> callback) override;
    bool isRecordingVideo() const override { return _recordingManager.isRecordingVideo(); }

    // Switches the camera to touch autofocus, or to automatic autofocus.
    virtual TaskHandle setTouchAFMode(Callback callback) = 0;
    virtual TaskHandle setAutoAFMode(Callback callback) = 0;

    // Runs on every change of the camera state, on the changing thread under the recording manager's mutex.
    virtual void onCameraStateChanged(CameraState /*state*/) {}

    // Counts one delivered frame: the frames of the last second, by the service's clock.
    void updateLiveViewFPS();
    std::chrono::steady_clock::time_point getLastFrameTime() const override;
    uint16_t getLiveViewFps() const override;

    RecordingManager& getRecordingManager() { return _recordingManager; }
    const RecordingManager& getRecordingManager() const { return _recordingManager; }
    // The clock of the frame window; the steady clock unless a test sets another before live view starts.
    void setClock(Clock clock);

protected:
    std::chrono::steady_clock::time_point _now() const;

    const std::shared_ptr<CameraStateCallbackHandler> _cameraStateHandler;
    RecordingManager _recordingManager;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    Clock _clock;

private:
    // Guards `_frameTimes`; a leaf lock.
    LibraryMutex _frameTimeMutex;
    std::deque<std::chrono::steady_clock::time_point> _frameTimes;
    // Nanoseconds of the clock at the last frame; 0 before the first.
    std::atomic<int64_t> _lastFrameTime{0};
    std::atomic<uint16_t> _liveViewFps{0};
};

} // namespace libkavro
