#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "queue/ptp/Transport.h"
#include "simcam/TcpSocket.h"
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

// The two ends of one loopback TCP connection as the camera's network face and the library's transport make theirs
// (neither delays small writes): the floor of a road over loopback without either's work.
struct PlainSocketPair {
    PlainSocketPair() : listener(simcam::TcpSocket::listenOnLoopback()), host(listener.localPort()) {
        // The handshake is over once connect returns: the connection waits at the listener.
        if (!host.connect(1000) || !(camera = listener.accept()).valid())
            throw std::runtime_error("no loopback connection");
    }

    simcam::TcpSocket listener;
    kavro_test::LoopbackTransport host;
    simcam::TcpSocket camera;
};

} // namespace kavro_bench
