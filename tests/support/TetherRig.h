#pragma once

#include "TetherService.h"
#include "simcam/Camera.h"
#include "simcam/usb/SimUSBCameraDelegate.h"
#include "support/TempDir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// The tether service as a program builds it (setupLibkavro over the in-process USB transport, a temporary cache
// folder), browsing, and a simulated camera that shoots, hands over its images and holds the properties the
// service reads. The camera is attached only by `attach`, so a test sees the whole connect. Messages to the host are
// recorded (support/RecordedMessages.h), cleared when the rig is made.
struct TetherRig {
    struct Options {
        std::string productName = "KAVRO TRODA";       // what the USB bus reports
        std::string ptpModel = "KAVRO TRODA (Nr 441)"; // the camera's DeviceInfo model
        bool pollSettings = false;
    };

    explicit TetherRig(Options options);
    TetherRig() : TetherRig(Options{}) {}
    // Unplugs the camera, lets every report run, then ends the service and the library.
    ~TetherRig();

    // Plugs the camera in; the transport reports it, the service connects it. Returns once that report was handled.
    void attach();
    // Unplugs the camera; returns once the removal was handled.
    void detach();
    // Waits until every report and event delivered so far has been handled, and the transfers they made due.
    void settle() {
        delegate->waitForCallbacks();
        if (service) service->waitForTransfers();
    }

    // Gives the camera a property with this value, or changes it, silently.
    void setProperty(uint16_t code, const simcam::PtpValue& value);
    // Sets a property's value as the camera itself would, announcing it with DevicePropChanged.
    void changeProperty(uint16_t code, const simcam::PtpValue& value);
    // Commands the camera received since the last call, each with its first parameter (0 without).
    std::vector<std::pair<uint16_t, uint32_t>> takeCommands();
    // How many of the commands taken have this code and first parameter.
    static size_t count(const std::vector<std::pair<uint16_t, uint32_t>>& commands, uint16_t code, uint32_t parameter);

    Options options;
    TempDir cache;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper;
    std::unique_ptr<TetherService> service;
    size_t commandsTaken = 0;
};

} // namespace kavro_test
