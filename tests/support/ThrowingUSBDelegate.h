#pragma once

#include "connection/ConnectionServiceImpl.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <memory>
#include <stdexcept>

namespace kavro_test {

// A USB transport whose every request throws "transport broke", and that notes whether the connection's
// keep-alive time-out was suspended while the request ran.
class ThrowingUSBDelegate final : public libkavro::USBCameraDelegate {
public:
    void startBrowsing() override {}
    void stopBrowsing() override {}
    libkavro::USBPTPResponse sendRequest(uint32_t, std::vector<uint32_t>, std::vector<uint8_t>,
                                         std::shared_ptr<libkavro::ResponseFileWriter>) override {
        if (auto c = connection.lock()) suspendedDuringRequest = c->isKeepAliveTimeoutSuspended();
        throw std::runtime_error("transport broke");
    }
    libkavro::Result connect() override { return libkavro::Result(libkavro::ResultCode::SUCCESS); }
    libkavro::Result disconnect() override { return libkavro::Result(libkavro::ResultCode::SUCCESS); }

    std::weak_ptr<libkavro::ConnectionServiceImpl> connection;
    bool suspendedDuringRequest = false;
};

} // namespace kavro_test
