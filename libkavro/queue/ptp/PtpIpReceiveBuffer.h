#pragma once

#include "queue/ptp/Transport.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>

namespace libkavro {

// The receive side of one PTP/IP channel: one fixed buffer that takes whatever the transport has, in reads as large
// as its room, so that the packets that arrived together are parsed where they lie, one receive for many of them.
//
// Guarantees:
// - Memory: `Capacity` bytes, taken at the first receive and reused for the channel's life, then left to the next
//   channel (at most two such buffers are kept); nothing a peer announces grows it, so a caller takes a packet's
//   body from here only when the body is known to fit.
// - Received bytes stay where they lie until `compact`: a span of `unread()` stays valid (and may be handed to a
//   destination) across `take` and `receive`, until the next `compact`.
// - Bound to one transport (`bind`): bytes left over from another one are dropped, never read as this one's.
// - Bytes go to a recorder as they are taken, so that a recording holds exactly the packets its transaction parsed.
//
// Thread-safety: none of its own. The command channel's buffer is guarded by the connection's
// `commandChannelMutex`, as the channel is.
class PtpIpReceiveBuffer {
public:
    static constexpr size_t Capacity = size_t{1} << 20;

    PtpIpReceiveBuffer() = default;
    ~PtpIpReceiveBuffer();
    PtpIpReceiveBuffer(const PtpIpReceiveBuffer&) = delete;
    PtpIpReceiveBuffer& operator=(const PtpIpReceiveBuffer&) = delete;

    // Reads from here on come from `transport`; unread bytes of another transport are dropped.
    void bind(const std::shared_ptr<Transport>& transport);

    // The bytes received and not yet taken.
    std::span<const uint8_t> unread() const { return {_bytes.get() + _begin, _end - _begin}; }
    // Marks the first `count` unread bytes taken, and appends them to `recorder` when it is set.
    void take(size_t count, std::ofstream* recorder);
    // The space behind the unread bytes, where the next receive goes.
    size_t room() const { return Capacity - _end; }
    // Moves the unread bytes to the front, making all the room there is; spans of earlier `unread()` calls end.
    void compact();
    // Receives what `transport`, the bound one, has: at least one byte and at most `room()`; the transport's answer
    // (the count, 0 when the peer closed, -1 with errno set).
    int64_t receive(Transport& transport);

private:
    std::unique_ptr<uint8_t[]> _bytes;
    size_t _begin = 0;                   // the first unread byte
    size_t _end = 0;                     // behind the last received byte
    std::weak_ptr<Transport> _transport; // only to tell transports apart: the buffer keeps none alive
};

} // namespace libkavro
