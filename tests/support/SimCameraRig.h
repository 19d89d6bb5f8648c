#pragma once

#include "connection/IPPTConnectionServiceImpl.h"
#include "queue/IPPTOperation.h"
#include "queue/IPPTQOperationBuilder.h"
#include "simcam/Camera.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kavro_test {

// A simulated camera on the in-process USB transport, connected, and a connection whose PTP transactions go
// through it. Runs no thread of its own until a callback is installed.
struct SimCameraRig {
    explicit SimCameraRig(libkavro::Configuration configuration = {},
                          simcam::SimUSBCameraDelegate::Options options = {});

    // Runs OpenSession synchronously, as the connect sequence does.
    void openSession();
    // An operation on this rig's connection.
    std::shared_ptr<libkavro::IPPTOperation> operation(libkavro::IPPTOpCode code, std::vector<uint32_t> arguments = {});
    // An object of `size` bytes made from `seed`; returns its handle.
    uint32_t addObject(uint64_t size, uint64_t seed);

    static const simcam::SimUSBCameraDelegate::Description description;

    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate;
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;
};

} // namespace kavro_test
