#pragma once

namespace libkavro {

// The per-connection services that the layers above the connection build (the media catalogue, the settings,
// the camera control). The connection holds and hands out these slots; the connect sequence fills them.
class MediaService;
class SettingService;

// The control service as the connection's teardown sees it: the control subsystem's service implements it, and
// `stop` ends its live-view stream worker.
class ControlService {
public:
    virtual ~ControlService() = default;
    virtual void stop() = 0;
};

} // namespace libkavro
