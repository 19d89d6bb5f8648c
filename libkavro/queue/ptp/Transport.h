#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace libkavro {

// A byte-stream channel of the network road (a PTP/IP command or event channel), made by a TransportFactory
// that the library's user supplies. Held by shared pointer.
//
// What the PTP transaction requires of every implementation:
// - `send` writes all `length` bytes and returns the count, 0 when the peer has closed the channel, or -1 on
//   an error with errno set (EAGAIN when the time-out ran out);
// - `receive` reads exactly `length` bytes, waiting as needed, with the same returns; when `recorder` is not
//   null it also appends every byte read to it. A count below `length` means the channel failed part way;
// - `receiveSome` waits as `receive` does (up to the receive time-out) for the first byte, then returns at once with
//   what has arrived, at most `capacity` bytes: the count (at least 1), 0 when the peer has closed the channel, or -1
//   with errno set (EAGAIN when the time-out ran out). It lets a reader take many packets with one call; a socket
//   transport should try the read first and wait (poll) only when the read would block;
// - `untakenBytes` waits up to `waitMs` for the peer to take more of what was sent, then returns how many bytes it has
//   still not taken (0 at once when none is left, or when the peer has answered or gone), or -1 with errno set. A
//   transport that cannot tell returns 0;
// - `close` makes a `receive` or `receiveSome` blocked on the channel return; `send` and a receive may run on two
//   threads at once;
// - `connect` answers false with errno set to the cause where it knows one, and `peer` names where it dials (empty
//   when it does not say), so that a refused connect can tell the user what failed where.
class Transport {
public:
    virtual ~Transport() = default;

    virtual bool connect(int timeoutMs) = 0;
    virtual void close() = 0;
    virtual void setReceiveTimeout(int64_t timeoutMs) = 0;
    virtual int64_t send(const uint8_t* data, uint32_t length) = 0;
    virtual int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) = 0;
    virtual int64_t receiveSome(uint8_t* buffer, uint32_t capacity) = 0;
    virtual int64_t untakenBytes(int64_t /*waitMs*/) { return 0; }
    virtual std::string peer() const { return {}; }
};

// The text of a channel's failed `connect`, naming where it dialled and why it failed: "error connecting to
// `channel` transport", then " at " and the peer when it says, then ": " and the cause of `error` (an errno value;
// 0 names no cause).
std::string connectFailureText(const std::string& channel, const Transport& transport, int error);

// Makes the channels of a network connection: "CmdTransport" of kind 1 and "EvtTransport" of kind 2.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    virtual std::shared_ptr<Transport> create(const std::string& name, int kind) = 0;
};

} // namespace libkavro
