/*
 * Translates PTP/IP packets to and from their little-endian bytes. The `decodeBody` functions
 * expect the body without its 8-byte header and read it through `BodyReader`, which throws before
 * a read would pass the end. Most encoders build the whole packet in a `PacketWriter`, which fills
 * in the length last, when the size is known. `encodeDataHeader` differs: its length also counts
 * payload bytes that are not in the array it returns.
 */
#include "queue/PtpIpPackets.h"

#include "foundation/Result.h"
#include "foundation/Utf.h"

#include <algorithm>

namespace libkavro {

namespace {

[[noreturn]] void malformed(const std::string& message) { throw LibkavroException(message, ResultCode::UNKNOWN_ERROR); }

// Reads a packet body and never past its end.
class BodyReader {
public:
    // Only refers to the bytes and the packet name, so both must outlive the reader; the name
    // serves the error message.
    BodyReader(std::span<const uint8_t> body, const char* packet) : body(body), packet(packet) {}

    uint16_t u16() { return static_cast<uint16_t>(_take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(_take(4)); }
    uint64_t u64() { return _take(8); }
    void bytes(std::span<uint8_t> out) {
        // Checked before copying, so a short body leaves both `out` and the position untouched.
        _require(out.size());
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(position), out.size(), out.begin());
        position += out.size();
    }
    // Cannot wrap below zero: the position grows only after `_require` has found enough bytes.
    size_t remaining() const { return body.size() - position; }

private:
    uint64_t _take(size_t width) {
        _require(width);
        uint64_t value = 0;
        // The lowest byte comes first: 0x34, 0x12 reads as 0x1234. Each byte is widened before the
        // shift, because shifting an `int` by up to 56 bits would be undefined.
        for (size_t i = 0; i < width; ++i) value |= uint64_t{body[position + i]} << (8 * i);
        position += width;
        return value;
    }
    void _require(size_t count) const {
        if (count > remaining()) {
            malformed(std::string("Error ") + packet + " body of " + std::to_string(body.size()) +
                      " bytes is too short");
        }
    }

    std::span<const uint8_t> body;
    const char* packet;
    size_t position = 0;
};

// Appends fields in call order, each call returning the writer for chaining. `finish` moves the
// buffer out, so a writer makes one packet.
class PacketWriter {
public:
    // Starts a packet of `type`; its length is filled in by `finish`.
    explicit PacketWriter(IPPTPacketType type) {
        // Holds the place of the length, which `finish` writes over the first four bytes.
        u32(0);
        u32(static_cast<uint32_t>(type));
    }

    PacketWriter& u16(uint16_t value) { return _put(value, 2); }
    PacketWriter& u32(uint32_t value) { return _put(value, 4); }
    PacketWriter& u64(uint64_t value) { return _put(value, 8); }
    PacketWriter& bytes(std::span<const uint8_t> data) {
        out.insert(out.end(), data.begin(), data.end());
        return *this;
    }

    std::vector<uint8_t> finish() {
        // The length includes the header itself: one u32 after the header makes 12.
        const auto length = static_cast<uint32_t>(out.size());
        for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
        return std::move(out);
    }

    template <size_t N>
    std::array<uint8_t, N> finishFixed() {
        const auto bytes = finish();
        std::array<uint8_t, N> fixed{};
        // N should equal the packet's real size. A smaller packet would be padded with zeros and a
        // larger one cut, while the length field kept the size that was built.
        std::copy_n(bytes.begin(), std::min(N, bytes.size()), fixed.begin());
        return fixed;
    }

private:
    PacketWriter& _put(uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }

    std::vector<uint8_t> out;
};

} // namespace

bool isKnownPacketType(uint32_t type) {
    // A pure range test, so every number between the two ends counts as known, whether or not it
    // has a name.
    return type >= static_cast<uint32_t>(IPPTPacketType::PTInitCommandRequest) &&
           type <= static_cast<uint32_t>(IPPTPacketType::PTProbeResponse);
}

std::string packetTypeName(uint32_t type, const std::string& fallback) {
    // The number may lie outside the named types; the lookup then misses and the fallback is
    // returned.
    const auto found = IPPTCodeNames::packetTypeToString.find(static_cast<IPPTPacketType>(type));
    return found == IPPTCodeNames::packetTypeToString.end() ? fallback : found->second;
}

PtpIpHeader PtpIpHeader::decode(std::span<const uint8_t, PtpIpHeaderSize> bytes) {
    BodyReader reader(bytes, "header");
    PtpIpHeader header;
    header.length = reader.u32();
    header.type = reader.u32();
    return header;
}

std::array<uint8_t, PtpIpHeaderSize> PtpIpHeader::encode() const {
    std::array<uint8_t, PtpIpHeaderSize> bytes{};
    for (size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(length >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(type >> (8 * i));
    }
    return bytes;
}

uint32_t dataPhaseInfo(bool hasDataOut, bool standardDataPhase) {
    // Neither flag gives 0, either one alone gives 1 and both give 2.
    return (hasDataOut ? 1u : 0u) + (standardDataPhase ? 1u : 0u);
}

std::vector<uint8_t> IPPTOperationReq::encode() const {
    if (params.size() > PtpIpMaxParams) {
        throw LibkavroException("Error operation request with " + std::to_string(params.size()) +
                                    " arguments: at most 5 fit the request packet",
                                ResultCode::INVALID_PARAMETER);
    }
    PacketWriter writer(IPPTPacketType::PTOperationRequest);
    // The call order is the wire order, with the data phase ahead of the operation code. With two
    // arguments the packet has 8 + 4 + 2 + 4 + 8 = 26 bytes.
    writer.u32(dataPhase).u16(operationCode).u32(transactionId);
    for (uint32_t param : params) writer.u32(param);
    return writer.finish();
}

IPPTOperationResp IPPTOperationResp::decodeBody(std::span<const uint8_t> body) {
    BodyReader reader(body, "operation response");
    IPPTOperationResp response;
    // Code and transaction id are required, so a body under 6 bytes throws. After them each full
    // u32 becomes a parameter and a remainder of 1 to 3 bytes is ignored: 15 bytes give two
    // parameters and leave one byte.
    response.responseCode = reader.u16();
    response.transactionId = reader.u32();
    while (reader.remaining() >= 4) response.params.push_back(reader.u32());
    return response;
}

std::vector<uint8_t> IPPTOperationResp::encode() const {
    PacketWriter writer(IPPTPacketType::PTOperationResponse);
    writer.u16(responseCode).u32(transactionId);
    for (uint32_t param : params) writer.u32(param);
    return writer.finish();
}

PtpIpStartData PtpIpStartData::decodeBody(std::span<const uint8_t> body) {
    // Exactly a u32 transaction id and a u64 total length; a longer body is refused too, which the
    // reader alone would not do.
    if (body.size() != 12) malformed("Error start data body of " + std::to_string(body.size()) + " bytes, expected 12");
    BodyReader reader(body, "start data");
    PtpIpStartData start;
    start.transactionId = reader.u32();
    start.totalLength = reader.u64();
    return start;
}

std::array<uint8_t, 20> PtpIpStartData::encode() const {
    // 8 header bytes, 4 for the id and 8 for the length make the 20.
    return PacketWriter(IPPTPacketType::PTStartData).u32(transactionId).u64(totalLength).finishFixed<20>();
}

std::array<uint8_t, 12> encodeDataHeader(IPPTPacketType type, uint32_t transactionId, uint64_t dataLength) {
    // Leaves room for the 12 bytes in front of the data: the largest accepted length, 4294967283,
    // gives exactly UINT32_MAX.
    if (dataLength > UINT32_MAX - 12) {
        throw LibkavroException("Error data packet of " + std::to_string(dataLength) +
                                    " bytes does not fit its length field",
                                ResultCode::INVALID_PARAMETER);
    }
    auto head = PacketWriter(type).u32(transactionId).finishFixed<12>();
    const auto length = static_cast<uint32_t>(12 + dataLength);
    // Replaces the 12 that `finish` wrote with the size of header and data together. For 1000 data
    // bytes that is 1012, stored as F4 03 00 00. The caller has to send exactly `dataLength` bytes
    // after this head.
    for (size_t i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(length >> (8 * i));
    return head;
}

std::array<uint8_t, 12> encodeCancel(uint32_t transactionId) {
    return PacketWriter(IPPTPacketType::PTCancel).u32(transactionId).finishFixed<12>();
}

std::array<uint8_t, PtpIpHeaderSize> encodeProbeRequest() {
    return PacketWriter(IPPTPacketType::PTProbeRequest).finishFixed<PtpIpHeaderSize>();
}

std::array<uint8_t, PtpIpHeaderSize> encodeProbeResponse() {
    return PacketWriter(IPPTPacketType::PTProbeResponse).finishFixed<PtpIpHeaderSize>();
}

std::vector<uint8_t> PtpIpInitCommandRequest::encode() const {
    PacketWriter writer(IPPTPacketType::PTInitCommandRequest);
    writer.bytes(guid);
    for (char16_t unit : toUtf16(friendlyName)) writer.u16(unit);
    // The zero unit ends the name, which carries no length of its own; the version follows
    // directly.
    writer.u16(0).u32(protocolVersion);
    return writer.finish();
}

PtpIpInitCommandAck PtpIpInitCommandAck::decodeBody(std::span<const uint8_t> body) {
    BodyReader reader(body, "init command ack");
    PtpIpInitCommandAck ack;
    ack.connectionNumber = reader.u32();
    reader.bytes(ack.guid);
    std::u16string name;
    // Reading the zero unit as well places the reader on the version. A name without that end
    // makes `u16` throw once the body is used up, so the loop cannot run past it.
    for (char16_t unit = reader.u16(); unit != 0; unit = reader.u16()) name.push_back(unit);
    ack.friendlyName = toUtf8Lenient(name);
    ack.protocolVersion = reader.u32();
    return ack;
}

std::array<uint8_t, 12> encodeInitEventRequest(uint32_t connectionNumber) {
    return PacketWriter(IPPTPacketType::PTInitEventRequest).u32(connectionNumber).finishFixed<12>();
}

std::array<uint8_t, PtpIpHeaderSize> encodeInitEventAck() {
    return PacketWriter(IPPTPacketType::PTInitEventAck).finishFixed<PtpIpHeaderSize>();
}

IPPTEvent IPPTEvent::decodeBody(std::span<const uint8_t> body) {
    // The lower bound is tested first, so that `body.size() - 6` cannot wrap.
    if (body.size() < 6 || body.size() > 18 || (body.size() - 6) % 4 != 0) {
        malformed("Error event body of " + std::to_string(body.size()) + " bytes: expected 6, 10, 14 or 18");
    }
    BodyReader reader(body, "event");
    IPPTEvent event;
    event.code = reader.u16();
    event.transactionId = reader.u32();
    for (uint32_t* param : {&event.param1, &event.param2, &event.param3}) {
        // The size check left only whole parameters, so any remaining byte means four of them.
        // Parameters that were not sent keep the event's initial values.
        if (reader.remaining() > 0) *param = reader.u32();
    }
    return event;
}

std::vector<uint8_t> IPPTEvent::encode(size_t paramCount) const {
    PacketWriter writer(IPPTPacketType::PTEventPacket);
    writer.u16(code).u32(transactionId);
    const uint32_t params[] = {param1, param2, param3};
    // A count above 3 writes three parameters. With 2 the packet has 8 + 6 + 8 = 22 bytes.
    for (size_t i = 0; i < std::min<size_t>(paramCount, 3); ++i) writer.u32(params[i]);
    return writer.finish();
}

} // namespace libkavro
