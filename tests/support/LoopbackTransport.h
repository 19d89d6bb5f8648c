#pragma once

#include "queue/ptp/Transport.h"

#include <atomic>
#include <cstdint>

namespace kavro_test {

// A Transport over TCP to a port of 127.0.0.1, the only address it can reach: the network road of the
// library against a real socket on this machine.
//
// - `connect` waits at most its time-out; a second `connect` fails.
// - `send` writes everything (0 when the peer has closed, -1 with errno on an error); `receive` reads exactly
//   the length asked for, giving up after the receive time-out without data (-1, EAGAIN), and appends what it
//   read to the recorder. A count below the length means the channel failed part way. `receiveSome` reads what
//   the socket holds, up to the capacity; both wait (poll, within the time-out) only when a read would block.
// - `close` shuts the socket down, so that a `receive` blocked on another thread returns; the descriptor is
//   released by the destructor only, so no other thread ever uses a reused one.
// Threads: `send` and `receive` may run on two threads at once, `close` on any.
class LoopbackTransport final : public libkavro::Transport {
public:
    explicit LoopbackTransport(uint16_t port) : _port(port) {}
    ~LoopbackTransport() override;
    LoopbackTransport(const LoopbackTransport&) = delete;
    LoopbackTransport& operator=(const LoopbackTransport&) = delete;

    bool connect(int timeoutMs) override;
    void close() override;
    void setReceiveTimeout(int64_t timeoutMs) override { _receiveTimeoutMs = timeoutMs; }
    int64_t send(const uint8_t* data, uint32_t length) override;
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override;
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override;

    // The local end's port once connected, for telling the two channels apart in a capture.
    uint16_t localPort() const;
    uint16_t remotePort() const { return _port; }

private:
    const uint16_t _port;
    std::atomic<int> _fd{-1};
    std::atomic<int64_t> _receiveTimeoutMs{-1}; // below 0: wait for ever
};

} // namespace kavro_test
