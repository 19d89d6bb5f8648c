#pragma once

#include "queue/ptp/Transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace libkavro {

// A Transport over TCP to one numeric address (IPv4 or IPv6) and port: the channel the PTP/IP road needs, so that
// an application reaches a network camera with the library alone.
//
// - The constructor throws std::invalid_argument when `address` is not a numeric IPv4 or IPv6 address: no name is
//   looked up, since a lookup has no deadline of its own.
// - `connect` waits at most its time-out; a second `connect` fails. A failure leaves its cause in errno
//   (ETIMEDOUT when the time-out ran out).
// - `send` writes everything (0 when the peer has closed, -1 with errno on an error), giving up only when the peer has
//   taken nothing for the receive time-out (-1, EAGAIN): a camera that reads slowly but steadily gets every byte,
//   however long its buffers stay full. `untakenBytes` reads the socket's queue of bytes the peer has not
//   acknowledged. `receive` reads exactly the length asked for, giving up
//   after the receive time-out without data (-1, EAGAIN), and appends what it read to the recorder. A count below the
//   length means the channel failed part way. `receiveSome` reads what the socket holds, up to the capacity; both wait
//   (poll, within the time-out) only when a read would block.
// - `close` shuts the socket down, so that a `receive` blocked on another thread returns; the descriptor is released
//   by the destructor only, so no other thread ever uses a reused one.
// Threads: `send` and `receive` may run on two threads at once, `close` on any.
class TcpTransport : public Transport {
public:
    TcpTransport(const std::string& address, uint16_t port);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    bool connect(int timeoutMs) override;
    void close() override;
    void setReceiveTimeout(int64_t timeoutMs) override { _receiveTimeoutMs = timeoutMs; }
    int64_t send(const uint8_t* data, uint32_t length) override;
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override;
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override;
    int64_t untakenBytes(int64_t waitMs) override;

    // "ADDRESS:PORT", an IPv6 address in brackets.
    std::string peer() const override;
    // The local end's port once connected (0 before), for telling the two channels apart.
    uint16_t localPort() const;
    uint16_t remotePort() const { return _port; }

private:
    // Before `_v6`, whose initialiser fills it: a member initialised later would clear it again.
    uint8_t _address[16] = {}; // network order; the first four bytes for IPv4
    const bool _v6;
    const uint16_t _port;
    std::atomic<int> _fd{-1};
    std::atomic<int64_t> _receiveTimeoutMs{-1}; // below 0: wait for ever
};

// Makes both channels of a network connection as TcpTransports to one camera's address and PTP/IP port (15740 is
// where PTP/IP hosts look for a camera). Throws std::invalid_argument as TcpTransport does, at once.
class TcpTransportFactory : public TransportFactory {
public:
    explicit TcpTransportFactory(std::string address, uint16_t port = 15740);
    std::shared_ptr<Transport> create(const std::string& name, int kind) override;

private:
    const std::string _address;
    const uint16_t _port;
};

} // namespace libkavro
