#include "simcam/PtpIpWire.h"

namespace simcam::ptpip {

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

std::optional<Packet> readPacket(const TcpSocket& socket, std::string& error) {
    uint8_t head[HeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    ByteReader reader(head);
    const uint32_t length = reader.u32();
    Packet packet{reader.u32(), {}};
    if (length < HeaderSize || length > MaxPacketLength) {
        error = "packet of type " + std::to_string(packet.type) + " with length " + std::to_string(length) +
                " breaks the framing";
        return std::nullopt;
    }
    packet.body.resize(length - HeaderSize);
    if (!socket.readExactly(packet.body.data(), packet.body.size())) return std::nullopt;
    return packet;
}

void writeUtf16(ByteWriter& writer, const std::string& ascii) {
    for (unsigned char c : ascii) writer.u16(c);
    writer.u16(0);
}

std::string readUtf16(ByteReader& reader) {
    std::string text;
    for (uint16_t unit = reader.u16(); unit != 0; unit = reader.u16())
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return text;
}

} // namespace simcam::ptpip
