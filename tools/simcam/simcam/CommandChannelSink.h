#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "simcam/Sink.h"

namespace simcam {

// Packets of the command channel gathered for one write: each a head and its data, as slices of bytes that are not
// copied. Holds at most `MaxPackets`; the slices stay valid until the batch is sent and cleared.
class PacketBatch {
public:
    static constexpr size_t MaxPackets = 36;

    void add(std::span<const uint8_t> head, std::span<const uint8_t> data = {}, std::span<const uint8_t> more = {});
    bool full() const { return _packets == MaxPackets; }
    bool empty() const { return _packets == 0; }
    size_t packets() const { return _packets; }
    // Every slice of every packet, in order.
    std::span<const std::span<const uint8_t>> slices() const { return std::span(_slices).first(_sliceCount); }
    // The slices of packet `index`.
    std::span<const std::span<const uint8_t>> packet(size_t index) const;
    void clear() { _packets = _sliceCount = 0; }

private:
    std::array<std::span<const uint8_t>, 3 * MaxPackets> _slices{};
    std::array<size_t, MaxPackets + 1> _starts{}; // packet i's slices are [_starts[i], _starts[i + 1])
    size_t _packets = 0;
    size_t _sliceCount = 0;
};

// Turns the camera's answer to one request into command-channel packets as it arrives: a data-in phase as start
// data, data packets of exactly `MaxDataPacket` bytes and a closing end-data packet of the rest (at most one packet's
// worth, possibly none), then the response.
//
// - The packets of one piece of data go out in gathered sends of up to `PacketBatch::MaxPackets` (about 1 MiB), their
//   data as slices of the camera's piece: only what is held back until the end is known (less than a packet, or the
//   last packet of the piece) is copied.
// - End data waits for the response, so the end of an answer goes out in one send; nothing waits past the response
//   or the next answer's start.
// - Memory: one packet's worth held back and a fixed batch, whatever the data phase's size.
// - Not thread-safe: the channel's serving thread feeds it.
class CommandChannelSink final : public ContainerSink {
public:
    // Data-in goes out in packets of at most this many bytes, as cameras commonly send it.
    static constexpr size_t MaxDataPacket = 32 * 1024;

    // Sends the batch's packets in order; `gap` zero to send them whole, else the pause between their bytes.
    using Send = std::function<void(const PacketBatch& batch, std::chrono::milliseconds gap)>;

    explicit CommandChannelSink(Send send);

    void begin(const ContainerHeader& header) override;
    void write(std::span<const uint8_t> piece) override;
    void end() override;
    void trickle(std::chrono::milliseconds gap) override { _gap = gap; }

private:
    void _addData(uint32_t type, std::span<const uint8_t> data, std::span<const uint8_t> more = {});
    void _flush();

    Send _send;
    std::chrono::milliseconds _gap{0};
    ContainerHeader _header;
    PacketBatch _batch;
    // The heads of the batch's data packets, one per packet.
    std::array<std::array<uint8_t, 12>, PacketBatch::MaxPackets> _dataHeads{};
    size_t _dataHeadCount = 0;
    std::vector<uint8_t> _startData;
    std::vector<uint8_t> _response;
    // Data not yet sent: at most one packet's worth, allocated once.
    std::vector<uint8_t> _held;
    std::vector<uint8_t> _params; // of the response
};

} // namespace simcam
