#pragma once

#include "connection/IPPTConnectionServiceImpl.h"
#include "db/DbServiceImpl.h"
#include "db/ToolServiceImpl.h"
#include "queue/ptp/IPPTOperation.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/Camera.h"
#include "simcam/usb/SimUSBCameraDelegate.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavro_test {

// The settings database built from the embedded script in a temporary folder, and the tool service over it, as
// the library object makes them.
struct SettingsDatabase {
    SettingsDatabase();

    TempDir folder;
    std::shared_ptr<libkavro::DbServiceImpl> dbService;
    std::shared_ptr<libkavro::ToolServiceImpl> toolService;
};

// A simulated camera on the in-process USB transport, connected, and a connection whose PTP transactions go
// through it. Runs no thread of its own until a callback is installed or the services are started.
struct SimCameraRig {
    // With `database`, the connection's dependencies carry its database and tool services.
    explicit SimCameraRig(libkavro::Configuration configuration = {},
                          simcam::SimUSBCameraDelegate::Options options = {},
                          std::shared_ptr<SettingsDatabase> database = nullptr);

    // Runs OpenSession synchronously, as the connect sequence does.
    void openSession();
    // What a connect does before it builds the media and setting services: the camera record, a session, the
    // camera's device info, the task queue and the device-info service; the connection is then CONNECTED.
    // Needs the database.
    void startServices();
    // An operation on this rig's connection.
    std::shared_ptr<libkavro::IPPTOperation> operation(libkavro::IPPTOpCode code, std::vector<uint32_t> arguments = {});
    // An object of `size` bytes made from `seed`; returns its handle.
    uint32_t addObject(uint64_t size, uint64_t seed);

    static const simcam::SimUSBCameraDelegate::Description description;

    std::shared_ptr<SettingsDatabase> database;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate;
    std::shared_ptr<NetworkConnection> connection;
};

} // namespace kavro_test
