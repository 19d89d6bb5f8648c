#pragma once

#include <chrono>
#include <cstdint>

namespace libkavro {

// The per-connection services that the layers above the connection build (the media catalogue, the settings,
// the camera control). The connection holds and hands out these slots; the connect sequence fills them.
class MediaService;
class SettingService;

// The control service as the connection and the library object see it: the control subsystem's service
// implements it. `stop` ends its live-view stream worker; the live-view figures feed the debug status.
class ControlService {
public:
    virtual ~ControlService() = default;
    virtual void stop() = 0;
    // The monotonic time of the last live-view frame; the clock's epoch before the first.
    virtual std::chrono::steady_clock::time_point getLastFrameTime() const = 0;
    // Live-view frames counted in the last second.
    virtual uint16_t getLiveViewFps() const = 0;
};

} // namespace libkavro
