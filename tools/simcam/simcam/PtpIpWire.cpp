/*
 * Turns PTP/IP packets into bytes and back. Both ways of reading, `readPacket` and the buffered
 * `PacketReader`, pass the 8-byte head through `packetOfHead`, so they refuse the same lengths. An
 * empty result with no error text means the channel ended.
 */
#include "simcam/PtpIpWire.h"

#include <algorithm>

namespace simcam::ptpip {

// The length counts the header: a body of 4 bytes gives 12, an empty one 8.
std::vector<uint8_t> Packet::whole() const {
    ByteWriter writer;
    writer.u32(static_cast<uint32_t>(HeaderSize + body.size())).u32(type).bytes(body);
    return writer.take();
}

std::vector<uint8_t> packet(uint32_t type, std::span<const uint8_t> body) {
    return Packet{type, std::vector<uint8_t>(body.begin(), body.end())}.whole();
}

std::vector<uint8_t> initFailure(FailureReason reason) {
    ByteWriter body;
    body.u32(reason);
    return packet(InitFailure, body.data());
}

namespace {

// The packet a head announces, its body sized but not yet read; empty, with `error` set, when its length breaks
// the framing.
std::optional<Packet> packetOfHead(std::span<const uint8_t, HeaderSize> head, std::string& error) {
    ByteReader reader(head);
    const uint32_t length = reader.u32();
    Packet packet{reader.u32(), {}};
    // Checked before the body is sized: a length of 7 would wrap around in the subtraction below.
    // Exactly `MaxPacketLength` still passes.
    if (length < HeaderSize || length > MaxPacketLength) {
        error = "packet of type " + std::to_string(packet.type) + " with length " + std::to_string(length) +
                " breaks the framing";
        return std::nullopt;
    }
    packet.body.resize(length - HeaderSize);
    return packet;
}

} // namespace

std::optional<Packet> readPacket(const TcpSocket& socket, std::string& error) {
    uint8_t head[HeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    auto packet = packetOfHead(head, error);
    if (!packet || !socket.readExactly(packet->body.data(), packet->body.size())) return std::nullopt;
    return packet;
}

std::optional<Packet> PacketReader::read(std::string& error) {
    if (!_buffer(HeaderSize)) return std::nullopt;
    auto packet = packetOfHead(std::span<const uint8_t, HeaderSize>(_bytes.data() + _begin, HeaderSize), error);
    // `_begin` stays at the bad head, so a further read fails the same way.
    if (!packet) return std::nullopt;
    _begin += HeaderSize;
    std::vector<uint8_t>& body = packet->body;
    // With 15 bytes buffered of a 20-byte packet, the head takes 8, 7 go into the body here, and
    // the last 5 come from the socket.
    const size_t buffered = std::min(body.size(), _end - _begin);
    std::copy_n(_bytes.begin() + static_cast<std::ptrdiff_t>(_begin), buffered, body.begin());
    _begin += buffered;
    if (buffered < body.size()) { // the buffer is empty: the rest goes straight into the body
        if (!_socket.readExactly(body.data() + buffered, body.size() - buffered)) return std::nullopt;
    }
    return packet;
}

// Moves the unread bytes to the front to make room, then receives until there are enough, since
// one receive may bring fewer.
bool PacketReader::_buffer(size_t count) {
    if (_end - _begin >= count) return true;
    std::copy(_bytes.begin() + static_cast<std::ptrdiff_t>(_begin), _bytes.begin() + static_cast<std::ptrdiff_t>(_end),
              _bytes.begin());
    _end -= _begin;
    _begin = 0;
    while (_end < count) {
        const size_t received = _socket.readSome(_bytes.data() + _end, _bytes.size() - _end);
        if (received == 0) return false;
        _end += received;
    }
    return true;
}

void writeUtf16(ByteWriter& writer, const std::string& ascii) {
    // `unsigned char` keeps a byte such as 0xE9 from being sign-extended to 0xFFE9.
    for (unsigned char c : ascii) writer.u16(c);
    writer.u16(0);
}

std::string readUtf16(ByteReader& reader) {
    std::string text;
    // The ending zero is consumed too, leaving the reader at the field after the name.
    for (uint16_t unit = reader.u16(); unit != 0; unit = reader.u16())
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return text;
}

} // namespace simcam::ptpip
