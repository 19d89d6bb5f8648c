#pragma once

#include <chrono>
#include <cstdint>

namespace libkavro {

// The per-connection services that the layers above the connection build (the media catalogue, the settings,
// the camera control). The connection holds and hands out these slots; the connect sequence fills them.
class MediaService;
class SettingService;

// The control service as the connection, the library object and the event handling see it: the control
// subsystem's service implements it. `stop` ends its live-view stream worker; the live-view figures feed the
// debug status; the hooks are what camera events ask of it, and do nothing unless the service overrides them.
// The hooks run on the connection's event thread.
class ControlService {
public:
    virtual ~ControlService() = default;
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
};

} // namespace libkavro
