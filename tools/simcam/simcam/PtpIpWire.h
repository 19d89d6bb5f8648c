#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simbus/Bytes.h"
#include "simcam/TcpSocket.h"

// The packets of PTP/IP as the simulated camera's network face reads and writes them.
namespace simcam::ptpip {

enum PacketType : uint32_t {
    InitCommandRequest = 1,
    InitCommandAck = 2,
    InitEventRequest = 3,
    InitEventAck = 4,
    InitFailure = 5,
    OperationRequest = 6,
    OperationResponse = 7,
    EventPacket = 8,
    StartData = 9,
    Data = 10,
    Cancel = 11,
    EndData = 12,
    ProbeRequest = 13,
    ProbeResponse = 14,
};

// Why an init failure refuses a connection.
enum FailureReason : uint32_t {
    RejectedInitiator = 1, // the event channel named no command channel that waits for it
    Busy = 2,
    Unspecified = 3, // the first packet was no init request, or no readable one
};

constexpr size_t HeaderSize = 8;
// Longer packets break the framing as far as this camera is concerned.
constexpr uint32_t MaxPacketLength = 1 << 20;
// An init request is a GUID, a name and a version: a longer first packet is refused unread.
constexpr uint32_t MaxInitPacketLength = 4096;
constexpr uint32_t ProtocolVersion = 0x00010000;

struct Packet {
    uint32_t type = 0;
    std::vector<uint8_t> body;

    std::vector<uint8_t> whole() const;
};

std::vector<uint8_t> packet(uint32_t type, std::span<const uint8_t> body = {});
std::vector<uint8_t> initFailure(FailureReason reason);

// The next whole packet on a blocking socket; empty when the channel closed, with `error` set when its bytes
// broke the framing. Reads exactly the packet, so the socket may change hands after it.
std::optional<Packet> readPacket(const TcpSocket& socket, std::string& error);

// Reads the packets of one channel that stays its own, taking whatever has arrived in one receive: a request whose
// head and body came together costs one system call where `readPacket` makes two. Bytes past a packet wait in a
// fixed buffer for the next read; a body longer than the buffer is read into the packet itself. Not thread-safe:
// one reader per channel, on one thread.
class PacketReader {
public:
    explicit PacketReader(const TcpSocket& socket) : _socket(socket) {}
    // As `readPacket`.
    std::optional<Packet> read(std::string& error);

private:
    // Waits until at least `count` bytes are buffered (at most the buffer's size); false when the channel closed.
    bool _buffer(size_t count);

    const TcpSocket& _socket;
    std::array<uint8_t, 4096> _bytes{};
    size_t _begin = 0; // the first unread byte
    size_t _end = 0;   // past the last received byte
};

// PTP/IP's names: UTF-16 code units ending in a zero unit. Only ASCII is written; other units read as '?'.
void writeUtf16(ByteWriter& writer, const std::string& ascii);
std::string readUtf16(ByteReader& reader);

} // namespace simcam::ptpip
