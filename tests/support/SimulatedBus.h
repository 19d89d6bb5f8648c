#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/bus/BusServer.h"
#include "support/TempDir.h"

namespace kavro_test {

// The maker's USB vendor id, as the transports filter for it.
inline constexpr uint16_t MakerVendor = 0x2E7A;

// A temporary simulated USB bus, named in KAVRO_SIM_USB_BUS while it exists, with the devices a test attaches.
class SimulatedBus {
public:
    SimulatedBus() { ::setenv(simcam::bus::BusFolderVariable, _folder.path().c_str(), 1); }
    ~SimulatedBus() {
        for (auto& gate : _gates) gate->open();
        _servers.clear();
        ::unsetenv(simcam::bus::BusFolderVariable);
    }
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    // Attaches a camera; returns its server.
    simcam::bus::BusServer& attach(std::shared_ptr<simcam::Camera> camera, simcam::bus::Announcement announcement) {
        _servers.push_back(
            std::make_unique<simcam::bus::BusServer>(std::move(camera), _folder.path(), std::move(announcement)));
        return *_servers.back();
    }

    // A gate the bus opens at the end, so no server thread stays held.
    std::shared_ptr<simcam::Gate> gate() {
        _gates.push_back(std::make_shared<simcam::Gate>());
        return _gates.back();
    }

    const std::filesystem::path& folder() const { return _folder.path(); }

private:
    TempDir _folder;
    std::vector<std::shared_ptr<simcam::Gate>> _gates;
    std::vector<std::unique_ptr<simcam::bus::BusServer>> _servers;
};

// A device path as Windows names a USB device, carrying its vendor and product id ("vid_2e7a"): what the WPD stand-in
// lists as the device's id. The macOS stand-in does not read it.
inline std::string wpdDevicePath(uint16_t vendorId, uint16_t productId, uint32_t locationId) {
    char path[128];
    std::snprintf(path, sizeof path, "\\\\?\\usb#vid_%04x&pid_%04x#%08x#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
                  vendorId, productId, locationId);
    return path;
}

} // namespace kavro_test
