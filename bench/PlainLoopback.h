#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "queue/ptp/Transport.h"
#include "support/LoopbackTransport.h"

namespace kavro_bench {

// Loopback channels to the camera's PTP/IP face without the test rigs' packet capture, which keeps every byte.
class PlainLoopbackFactory : public libkavro::TransportFactory {
public:
    explicit PlainLoopbackFactory(uint16_t port) : _port(port) {}
    std::shared_ptr<libkavro::Transport> create(const std::string&, int) override {
        return std::make_shared<kavro_test::LoopbackTransport>(_port);
    }

private:
    const uint16_t _port;
};

} // namespace kavro_bench
