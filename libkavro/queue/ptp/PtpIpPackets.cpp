/*
 * Turns PTP/IP packets into bytes and packet bodies back into structs. Encoding goes through
 * `PacketWriter`, which reserves the header, appends fields low byte first and writes the total
 * length last; `encodeDataHeader` then replaces that length, because its data bytes are not part
 * of the buffer. Decoding wraps the body in a cursor from `bodyCursor` and reads the fields in
 * wire order, so the order of the reads is the packet layout. Size errors, from the cursor or from
 * explicit checks, end in `malformed`. The functions share no state between calls.
 */
#include "queue/ptp/PtpIpPackets.h"

#include "foundation/IPPTByteCursor.h"
#include "foundation/IPPTSerialization.h"
#include "foundation/Result.h"
#include "foundation/Utf.h"

#include <algorithm>

namespace libkavro {

namespace {

// Connection number and GUID.
constexpr size_t InitCommandAckHeadSize = 20;

// A body that cannot be decoded: the caller's hook first (it may throw its own exception), then DATA_INVALID.
[[noreturn]] void malformed(const std::string& message, const PtpIpDecodeFailure& onFailure) {
    if (onFailure) onFailure(message);
    throw LibkavroException(message, ResultCode::DATA_INVALID);
}

// A cursor over a packet body whose short reads fail as `malformed`, naming the packet.
IPPTByteCursor bodyCursor(std::span<const uint8_t> body, const char* packet, const PtpIpDecodeFailure& onFailure) {
    // The handler ignores the cursor's own text and reports the whole body size instead. It holds
    // its own copy of `onFailure` but only the pointer `packet`, so callers pass string literals,
    // which outlive the cursor.
    return IPPTByteCursor(body.data(), body.data() + body.size(), [packet, size = body.size(), onFailure](const char*) {
        malformed(std::string("Error ") + packet + " body of " + std::to_string(size) + " bytes is too short",
                  onFailure);
    });
}

uint16_t u16(IPPTByteCursor& cursor) { return detail::readIPPT<uint16_t>(cursor); }
uint32_t u32(IPPTByteCursor& cursor) { return detail::readIPPT<uint32_t>(cursor); }
uint64_t u64(IPPTByteCursor& cursor) { return detail::readIPPT<uint64_t>(cursor); }

// Builds one packet in a growing buffer that holds at least the 8 header bytes from construction
// on, which `finish` relies on. The append methods return the writer so that fields can be chained
// in wire order.
class PacketWriter {
public:
    // Starts a packet of `type`; its length is filled in by `finish`.
    explicit PacketWriter(IPPTPacketType type) {
        // Inside the class `u32` is the appending member, not the free reader above. The zero
        // holds the place of the length until `finish` knows it.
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
        // The length counts the header too, so a packet without a body says 8. The buffer is moved
        // out at the end, so a writer can be finished only once.
        const auto length = static_cast<uint32_t>(out.size());
        for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
        return std::move(out);
    }

    // `N` has to equal the bytes written: a shorter packet would be padded with zeros and a longer
    // one cut, while the length field kept the written size.
    template <size_t N>
    std::array<uint8_t, N> finishFixed() {
        const auto bytes = finish();
        std::array<uint8_t, N> fixed{};
        std::copy_n(bytes.begin(), std::min(N, bytes.size()), fixed.begin());
        return fixed;
    }

private:
    PacketWriter& _put(uint64_t value, size_t width) {
        // Lowest byte first, whatever the host's byte order: 0x1234 with width 2 appends 34 12.
        for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }

    std::vector<uint8_t> out;
};

} // namespace

bool isKnownPacketType(uint32_t type) {
    return type >= static_cast<uint32_t>(IPPTPacketType::PTInitCommandRequest) &&
           type <= static_cast<uint32_t>(IPPTPacketType::PTProbeResponse);
}

std::string packetTypeName(uint32_t type, const std::string& fallback) {
    // A number outside the named types is simply not found, so any wire value may be passed.
    const auto found = IPPTCodeNames::packetTypeToString.find(static_cast<IPPTPacketType>(type));
    return found == IPPTCodeNames::packetTypeToString.end() ? fallback : found->second;
}

PtpIpHeader PtpIpHeader::decode(std::span<const uint8_t, PtpIpHeaderSize> bytes) {
    IPPTByteCursor cursor(bytes.data(), bytes.data() + bytes.size());
    PtpIpHeader header;
    header.length = u32(cursor);
    header.type = u32(cursor);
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
    // The two flags add up: data-out with the standard flag gives 1 + 1 = 2, and either one alone
    // gives 1.
    return (hasDataOut ? 1u : 0u) + (standardDataPhase ? 1u : 0u);
}

std::vector<uint8_t> IPPTOperationReq::encode() const {
    if (params.size() > PtpIpMaxParams) {
        throw LibkavroException("Error operation request with " + std::to_string(params.size()) +
                                    " arguments: at most 5 fit the request packet",
                                ResultCode::INVALID_PARAMETER);
    }
    PacketWriter writer(IPPTPacketType::PTOperationRequest);
    // 8 header bytes and 4 + 2 + 4 here make the 18 that `length()` starts from; two parameters
    // bring the packet to 26.
    writer.u32(dataPhase).u16(operationCode).u32(transactionId);
    for (uint32_t param : params) writer.u32(param);
    return writer.finish();
}

IPPTOperationResp IPPTOperationResp::decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure) {
    IPPTByteCursor cursor = bodyCursor(body, "operation response", onFailure);
    IPPTOperationResp response;
    // These two reads need 6 bytes and fail on fewer. The loop after them takes whole parameters
    // only: a 15-byte body gives two and leaves one byte unread.
    response.responseCode = u16(cursor);
    response.transactionId = u32(cursor);
    while (cursor.remaining() >= 4) response.params.push_back(u32(cursor));
    return response;
}

std::vector<uint8_t> IPPTOperationResp::encode() const {
    PacketWriter writer(IPPTPacketType::PTOperationResponse);
    writer.u16(responseCode).u32(transactionId);
    for (uint32_t param : params) writer.u32(param);
    return writer.finish();
}

PtpIpStartData PtpIpStartData::decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure) {
    // The cursor alone would catch only a short body; this check also refuses one with extra
    // bytes.
    if (body.size() != 12) {
        malformed("Error start data body of " + std::to_string(body.size()) + " bytes, expected 12", onFailure);
    }
    IPPTByteCursor cursor = bodyCursor(body, "start data", onFailure);
    PtpIpStartData start;
    start.transactionId = u32(cursor);
    start.totalLength = u64(cursor);
    return start;
}

std::array<uint8_t, 20> PtpIpStartData::encode() const {
    return PacketWriter(IPPTPacketType::PTStartData).u32(transactionId).u64(totalLength).finishFixed<20>();
}

std::array<uint8_t, 12> encodeDataHeader(IPPTPacketType type, uint32_t transactionId, uint64_t dataLength) {
    // The largest length accepted is 4294967283, which with the 12 head bytes gives exactly
    // UINT32_MAX. Subtracting on the constant's side keeps the comparison itself from overflowing.
    if (dataLength > UINT32_MAX - 12) {
        throw LibkavroException("Error data packet of " + std::to_string(dataLength) +
                                    " bytes does not fit its length field",
                                ResultCode::INVALID_PARAMETER);
    }
    // The writer has seen only the head, so its length field says 12 here and is overwritten
    // below. For 1000 data bytes it becomes 1012, stored as F4 03 00 00.
    auto head = PacketWriter(type).u32(transactionId).finishFixed<12>();
    const auto length = static_cast<uint32_t>(12 + dataLength);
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
    // Each UTF-16 unit takes two bytes and the zero unit after the loop ends the name, so the name
    // "AB" makes a packet of 8 + 16 + 4 + 2 + 4 = 34 bytes.
    for (char16_t unit : toUtf16(friendlyName)) writer.u16(unit);
    writer.u16(0).u32(protocolVersion);
    return writer.finish();
}

PtpIpInitCommandAck PtpIpInitCommandAck::decodeHead(std::span<const uint8_t> body,
                                                    const PtpIpDecodeFailure& onFailure) {
    IPPTByteCursor cursor = bodyCursor(body, "init command ack", onFailure);
    PtpIpInitCommandAck ack;
    ack.connectionNumber = u32(cursor);
    // `take` checks that all 16 bytes are there before they are copied. The name and version keep
    // their defaults.
    std::copy_n(cursor.take(ack.guid.size()), ack.guid.size(), ack.guid.begin());
    return ack;
}

PtpIpInitCommandAck PtpIpInitCommandAck::decodeBody(std::span<const uint8_t> body,
                                                    const PtpIpDecodeFailure& onFailure) {
    PtpIpInitCommandAck ack = decodeHead(body, onFailure);
    IPPTByteCursor cursor = bodyCursor(body, "init command ack", onFailure);
    // A fresh cursor starts at the front again, so it must skip the 4 + 16 bytes that `decodeHead`
    // has already read.
    cursor.take(InitCommandAckHeadSize);
    std::u16string name;
    // Ends at the zero unit, which is consumed but not stored. Without one, the reads run to the
    // end of the body and the short read fails, so the loop cannot run on.
    for (char16_t unit = u16(cursor); unit != 0; unit = u16(cursor)) name.push_back(unit);
    ack.friendlyName = toUtf8Lenient(name);
    ack.protocolVersion = u32(cursor);
    return ack;
}

std::array<uint8_t, 12> encodeInitEventRequest(uint32_t connectionNumber) {
    return PacketWriter(IPPTPacketType::PTInitEventRequest).u32(connectionNumber).finishFixed<12>();
}

std::array<uint8_t, PtpIpHeaderSize> encodeInitEventAck() {
    return PacketWriter(IPPTPacketType::PTInitEventAck).finishFixed<PtpIpHeaderSize>();
}

IPPTEvent IPPTEvent::decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure) {
    // The lower bound comes first because `body.size() - 6` is unsigned and would wrap for a
    // smaller body. A body of 12 is within the bounds but fails on the remainder, 6 % 4 = 2.
    if (body.size() < 6 || body.size() > 18 || (body.size() - 6) % 4 != 0) {
        malformed("Error event body of " + std::to_string(body.size()) + " bytes: expected 6, 10, 14 or 18", onFailure);
    }
    IPPTByteCursor cursor = bodyCursor(body, "event", onFailure);
    IPPTEvent event;
    event.code = u16(cursor);
    event.transactionId = u32(cursor);
    for (uint32_t* param : {&event.param1, &event.param2, &event.param3}) {
        // The size check leaves 0, 4, 8 or 12 bytes here, so anything remaining is a whole
        // parameter. A 10-byte body sets `param1` and leaves the other two at 0.
        if (cursor.remaining() > 0) *param = u32(cursor);
    }
    return event;
}

std::vector<uint8_t> IPPTEvent::encode(size_t paramCount) const {
    PacketWriter writer(IPPTPacketType::PTEventPacket);
    writer.u16(code).u32(transactionId);
    const uint32_t params[] = {param1, param2, param3};
    // A count above 3 is treated as 3, which keeps the index inside `params`. With a count of 2
    // the packet is 8 + 6 + 8 = 22 bytes.
    for (size_t i = 0; i < std::min<size_t>(paramCount, 3); ++i) writer.u32(params[i]);
    return writer.finish();
}

} // namespace libkavro
