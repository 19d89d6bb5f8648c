#pragma once

#include "queue/ptp/TcpTransport.h"

#include <cstdint>

namespace kavro_test {

// The library's TCP transport to a port of 127.0.0.1: the network road against a real socket on this machine.
class LoopbackTransport final : public libkavro::TcpTransport {
public:
    explicit LoopbackTransport(uint16_t port) : TcpTransport("127.0.0.1", port) {}
};

} // namespace kavro_test
