#pragma once

#include "foundation/Callbacks.h"
#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/Geometry.h"
#include "queue/engine/ApplicationDoor.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libkavro {

// The per-connection services that the layers above the connection build (the media catalogue, the settings,
// the camera control). The connection holds and hands out these slots; the connect sequence fills them.
class MediaService;
class SettingService;
class Task;

// The control service: live view, capture mode, focus, shutter, remote status, Wi-Fi and pairing, looks, and the
// camera state. The control subsystem's service implements it; the connection hands it out. `stop` ends its
// live-view stream worker; the live-view figures feed the debug status; the hooks are what camera events ask of
// it, and do nothing unless the service overrides them. The hooks run on the connection's event thread.
//
// Every operation that takes a callback returns the handle of what it queued (empty when nothing was) and answers
// the callback at most once; a refusal before anything is queued answers at once on the calling thread. Unless an
// implementation says otherwise an operation answers OPERATION_NOT_SUPPORTED with an empty payload.
class ControlService {
public:
    using Callback = std::shared_ptr<ResultCallback>;
    using TaskHandle = std::shared_ptr<Task>;

    virtual ~ControlService() = default;

    virtual TaskHandle enableLiveView(Callback callback) { return notSupported(callback); }
    virtual TaskHandle disableLiveView(Callback callback) { return notSupported(callback); }
    virtual TaskHandle cycleLiveViewZoom(Callback callback) { return notSupported(callback); }
    virtual TaskHandle setZoomedLiveViewCenterPosition(const Point2d& /*position*/, Callback callback) {
        return notSupported(callback);
    }
    virtual TaskHandle setAutoFocusMode(AutoFocusMode /*mode*/, Callback callback) { return notSupported(callback); }
    virtual TaskHandle setFocusPoint(const PointFloat2d& /*point*/, Callback callback) {
        return notSupported(callback);
    }
    virtual TaskHandle setRemoteStatus(RemoteFunction /*function*/, RemoteStatus /*status*/, Callback callback) {
        return notSupported(callback);
    }
    virtual CaptureMode getCaptureMode() const { return CaptureMode::PHOTO; }
    virtual TaskHandle setCaptureMode(CaptureMode /*mode*/, Callback callback) { return notSupported(callback); }
    virtual TaskHandle pressShutter(Callback callback) { return notSupported(callback); }
    virtual TaskHandle releaseShutter(Callback callback) { return notSupported(callback); }
    virtual TaskHandle enableWifi(Callback callback) { return notSupported(callback); }
    virtual TaskHandle disableWifi(Callback callback) { return notSupported(callback); }
    virtual TaskHandle enablePairing(Callback callback) { return notSupported(callback); }
    virtual TaskHandle disablePairing(Callback callback) { return notSupported(callback); }
    // The observer is called at once with the current state, then on every change; an empty one is ignored.
    virtual void observeCameraState(std::shared_ptr<CameraStateCallback> /*callback*/) {}
    virtual TaskHandle listLooks(Callback callback) { return notSupported(callback); }
    virtual TaskHandle uploadLook(const std::string& /*id*/, const std::string& /*name*/,
                                  const std::vector<uint8_t>& /*lut*/, const std::vector<uint8_t>& /*icon*/,
                                  Callback callback) {
        return notSupported(callback);
    }
    virtual TaskHandle deleteLook(const std::string& /*id*/, Callback callback) { return notSupported(callback); }
    virtual TaskHandle getActiveLook(Callback callback) { return notSupported(callback); }
    virtual TaskHandle setActiveLook(const std::string& /*id*/, Callback callback) { return notSupported(callback); }
    virtual TaskHandle listKLogLuts(Callback callback) { return notSupported(callback); }
    virtual TaskHandle uploadKLogLut(KLogLutSlot /*slot*/, const std::string& /*name*/,
                                     const std::vector<uint8_t>& /*lut*/, Callback callback) {
        return notSupported(callback);
    }

    virtual void stop() = 0;
    // The monotonic time of the last live-view frame; the clock's epoch before the first.
    virtual std::chrono::steady_clock::time_point getLastFrameTime() const = 0;
    // Live-view frames counted in the last second.
    virtual uint16_t getLiveViewFps() const = 0;

    // The camera's SupportedStreams (0x5020) or EnabledStreams (0x5021) changed.
    virtual void onSupportedStreamChangedEventReceived() {}
    virtual void onEnabledStreamChangedEventReceived() {}
    // The self-timer ticked (0xD627).
    virtual void refreshSelfTimerStatus() {}
    // The autofocus state (0xD62C) changed.
    virtual void updateAutoFocusState() {}

    // Whether the camera is recording a video now; the live exposure values are read-only meanwhile. Any thread.
    virtual bool isRecordingVideo() const { return false; }

protected:
    // Answers OPERATION_NOT_SUPPORTED with an empty payload and no message; queues nothing.
    static TaskHandle notSupported(const Callback& callback) {
        answerApplication(callback, Result(ResultCode::OPERATION_NOT_SUPPORTED, ResultPayload()));
        return nullptr;
    }
};

} // namespace libkavro
