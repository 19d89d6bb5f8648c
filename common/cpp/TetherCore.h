#pragma once

#include "DoDozOR.h"
#include "disk/HeldFolder.h"

#include <functional>
#include <memory>
#include <string>

// What a shell asks of the application core: start browsing once, then one call per host request. The program's core
// is the tether service with the camera library under it; tests put their own in its place. Each call runs on the
// thread the shell chooses for its request and may block there; replies go out through SendMessageToClient from
// whatever thread the core likes. `data` is the request's data element, or null where the shell passes none.
class TetherCore {
public:
    virtual ~TetherCore() = default;

    virtual void startBrowsing() = 0;
    virtual void listDevices(long id, const DoDozOR* data) = 0;
    virtual void connectDevice(long id, const DoDozOR* data) = 0;
    virtual void disconnectDevice(long id, const DoDozOR* data) = 0;
    virtual void getDeviceInfo(long id, const DoDozOR* data) = 0;
    virtual void doCapture(long id, const DoDozOR* data) = 0;
    virtual void getCameraSettings(long id, const DoDozOR* data) = 0;
    virtual void shutdown() = 0;
    // A periodic hook for a shell with a timer (the Windows program: every 200 ms, under its service mutex); the
    // core does nothing there unless it says otherwise.
    virtual void idle() {}
};

// Builds the core on the given cache folder, held open (see PrivateFolder.h); null when the program has none.
using TetherCoreFactory = std::function<std::unique_ptr<TetherCore>(const libkavro::HeldFolder& cacheFolder)>;
