#pragma once

#include "foundation/IPPTCodeNames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

// The packets of PTP over TCP/IP, as the library writes and reads them. Every integer is little-endian and
// every packet starts with an 8-byte header {uint32 length of the whole packet, uint32 packet type}.
//
// Encoders build the exact bytes of one packet. Decoders read a packet body (the bytes after the header)
// through the bounded IPPTByteCursor: a body that is too short, or whose size the packet type does not allow,
// is first reported to the caller's failure hook (which may throw its own exception, as the network road does
// to drop the connection), and then throws LibkavroException DATA_INVALID with a text that says what was wrong;
// nothing is read past the body.

inline constexpr size_t PtpIpHeaderSize = 8;
// The request packet has room for this many parameters.
inline constexpr size_t PtpIpMaxParams = 5;
// Data-out goes in packets of at most this many data bytes.
inline constexpr uint32_t PtpIpMaxDataOutChunk = 1000;
// The body of a packet other than data or end data holds at most this many bytes.
inline constexpr uint32_t PtpIpMaxControlBody = 1024;
// Silence on the command channel is judged by whole units: a packet's head, or this many data bytes of one packet.
inline constexpr uint32_t PtpIpDataInStampInterval = 256 * 1024;
// The most data-in one transaction holds in memory: well above the largest dataset the library reads into memory
// (a full card's object property list, a live-view frame). A data phase for a file writer streams and is bounded
// by the file instead.
inline constexpr uint64_t PtpIpMaxDataInMemory = 64 * 1024 * 1024;
// A start-data packet whose total is this value does not know its length.
inline constexpr uint64_t PtpIpUnknownDataLength = UINT64_MAX;
// The protocol version the library announces in its initialisation request.
inline constexpr uint32_t PtpIpProtocolVersion = 0x00010000;

// Told the text of a packet body that cannot be decoded, before the decoder throws.
using PtpIpDecodeFailure = std::function<void(const std::string& message)>;

// Whether a value read from the wire names a packet type the library knows (1 to 14).
bool isKnownPacketType(uint32_t type);
// The display name of a packet type, or `fallback` for one without a name.
std::string packetTypeName(uint32_t type, const std::string& fallback);

struct PtpIpHeader {
    uint32_t length = PtpIpHeaderSize;
    uint32_t type = 0;

    static PtpIpHeader decode(std::span<const uint8_t, PtpIpHeaderSize> bytes);
    std::array<uint8_t, PtpIpHeaderSize> encode() const;
};

// The data-phase value of an operation request. With the standard flag: 2 with data-out, else 1; without
// it: 1 with data-out, else 0.
uint32_t dataPhaseInfo(bool hasDataOut, bool standardDataPhase);

// Operation request (type 6): 18 bytes and 4 for each parameter.
struct IPPTOperationReq {
    uint32_t dataPhase = 0;
    uint16_t operationCode = 0;
    uint32_t transactionId = 0;
    std::vector<uint32_t> params;

    uint32_t length() const { return static_cast<uint32_t>(18 + 4 * params.size()); }
    // Throws LibkavroException INVALID_PARAMETER for more than five parameters.
    std::vector<uint8_t> encode() const;
};

// Operation response (type 7): response code, transaction id, then (length - 14) / 4 parameters; bytes
// left over after the last whole parameter are ignored.
struct IPPTOperationResp {
    uint16_t responseCode = 0;
    uint32_t transactionId = 0;
    std::vector<uint32_t> params;

    // Throws for a body of fewer than 6 bytes, which cannot hold the code and the transaction id.
    static IPPTOperationResp decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure = {});
    std::vector<uint8_t> encode() const;
};

// Start data (type 9), 20 bytes: the transaction id and the 64-bit total of the data phase.
struct PtpIpStartData {
    uint32_t transactionId = 0;
    uint64_t totalLength = 0;

    // Throws unless the body is exactly 12 bytes.
    static PtpIpStartData decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure = {});
    std::array<uint8_t, 20> encode() const;
};

// The 12-byte head of a data (10) or end-data (12) packet that carries `dataLength` bytes after it.
// Throws LibkavroException INVALID_PARAMETER when the packet would not fit its 32-bit length.
std::array<uint8_t, 12> encodeDataHeader(IPPTPacketType type, uint32_t transactionId, uint64_t dataLength);

// Cancel (type 11), 12 bytes, sent on the event channel.
std::array<uint8_t, 12> encodeCancel(uint32_t transactionId);
// Probe request (13) and probe response (14): a bare header.
std::array<uint8_t, PtpIpHeaderSize> encodeProbeRequest();
std::array<uint8_t, PtpIpHeaderSize> encodeProbeResponse();

// Init command request (type 1): GUID, the host's friendly name (UTF-16LE with its terminator), protocol version.
struct PtpIpInitCommandRequest {
    std::array<uint8_t, 16> guid{};
    std::string friendlyName;
    uint32_t protocolVersion = PtpIpProtocolVersion;

    std::vector<uint8_t> encode() const;
};

// Init command ack (type 2): connection number, the camera's GUID, its friendly name and protocol version.
struct PtpIpInitCommandAck {
    uint32_t connectionNumber = 0;
    std::array<uint8_t, 16> guid{};
    std::string friendlyName;
    uint32_t protocolVersion = 0;

    // Throws for a body without the connection number and GUID, a name without its terminator, or a
    // missing version.
    static PtpIpInitCommandAck decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure = {});
    // The connection number and GUID alone; the rest of the body is not looked at.
    static PtpIpInitCommandAck decodeHead(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure = {});
};

// Init event request (type 3), 12 bytes: the connection number of the command channel's ack.
std::array<uint8_t, 12> encodeInitEventRequest(uint32_t connectionNumber);
// Init event ack (type 4): a bare header.
std::array<uint8_t, PtpIpHeaderSize> encodeInitEventAck();

// The body of an event packet (type 8): code, transaction id and up to three parameters; parameters the
// body does not reach are 0.
struct IPPTEvent {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint32_t param3 = 0;

    // A body must hold the code, the transaction id and zero to three whole parameters (6, 10, 14 or 18
    // bytes); any other size throws.
    static IPPTEvent decodeBody(std::span<const uint8_t> body, const PtpIpDecodeFailure& onFailure = {});
    // The whole packet with `paramCount` (0 to 3) parameters.
    std::vector<uint8_t> encode(size_t paramCount = 3) const;

    friend bool operator==(const IPPTEvent&, const IPPTEvent&) = default;
};

} // namespace libkavro
