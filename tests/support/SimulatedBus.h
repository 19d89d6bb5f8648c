#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/bus/BusServer.h"
#include "support/TempDir.h"

namespace kavro_test {

// A temporary simulated USB bus, named in KAVRO_SIM_USB_BUS while it exists, with the devices a test attaches.
class SimulatedBus {
public:
    SimulatedBus() { ::setenv(simcam::bus::BusFolderVariable, _folder.path().c_str(), 1); }
    ~SimulatedBus() {
        for (auto& gate : gates) gate->open();
        servers.clear();
        ::unsetenv(simcam::bus::BusFolderVariable);
    }
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    // Attaches a camera; returns its server.
    simcam::bus::BusServer& attach(std::shared_ptr<simcam::Camera> camera, simcam::bus::Announcement announcement) {
        servers.push_back(
            std::make_unique<simcam::bus::BusServer>(std::move(camera), _folder.path(), std::move(announcement)));
        return *servers.back();
    }

    // A gate the bus opens at the end, so no server thread stays held.
    std::shared_ptr<simcam::Gate> gate() {
        gates.push_back(std::make_shared<simcam::Gate>());
        return gates.back();
    }

    const std::filesystem::path& folder() const { return _folder.path(); }

private:
    TempDir _folder;
    std::vector<std::shared_ptr<simcam::Gate>> gates;
    std::vector<std::unique_ptr<simcam::bus::BusServer>> servers;
};

} // namespace kavro_test
