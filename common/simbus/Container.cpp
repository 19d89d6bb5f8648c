/*
 * Turns PTP containers into bytes and back. A container stores no length: it is worked out from
 * the payload whenever a header is built, so the two cannot disagree. On the way in, the 12-byte
 * header is decoded and checked first, and its length is then compared with the bytes that
 * arrived. Parameters stay encoded in the payload and are parsed only on request.
 */
#include "simbus/Container.h"

#include <algorithm>
#include <cstdio>

namespace simcam {

namespace {

// The parameters go out bare, without a count in front: two of them make 8 bytes, and the reader
// gets their number back from the payload size.
std::vector<uint8_t> encodeParams(std::span<const uint32_t> params) {
    ByteWriter writer;
    for (auto param : params) writer.u32(param);
    return writer.take();
}

Container withParams(ContainerType type, uint16_t code, uint32_t transactionId, std::span<const uint32_t> params) {
    return Container{type, code, transactionId, encodeParams(params)};
}

} // namespace

const char* containerTypeName(ContainerType type) {
    switch (type) {
    case ContainerType::COMMAND: return "command";
    case ContainerType::DATA: return "data";
    case ContainerType::RESPONSE: return "response";
    case ContainerType::EVENT: return "event";
    // UNDEFINED and a value cast from outside the enum both end at the return below the switch.
    case ContainerType::UNDEFINED: break;
    }
    return "undefined";
}

ContainerHeader ContainerHeader::forPayload(ContainerType type, uint16_t code, uint32_t transactionId,
                                            uint64_t payloadSize) {
    // The sum is made in 64 bits, so a payload near 4 GiB does not wrap to a small length. A
    // payload of 0xFFFFFFF2 bytes still gets its exact length, 0xFFFFFFFE; one byte more reaches
    // UnknownContainerLength.
    const uint64_t length = payloadSize + ContainerHeaderSize;
    return ContainerHeader{length >= UnknownContainerLength ? UnknownContainerLength : static_cast<uint32_t>(length),
                           type, code, transactionId};
}

std::array<uint8_t, ContainerHeaderSize> ContainerHeader::encode() const {
    // The offsets 0, 4, 6 and 8 must follow the order in which decode reads the fields.
    std::array<uint8_t, ContainerHeaderSize> bytes{};
    storeLE32(&bytes[0], length);
    storeLE16(&bytes[4], static_cast<uint16_t>(type));
    storeLE16(&bytes[6], code);
    storeLE32(&bytes[8], transactionId);
    return bytes;
}

ContainerHeader ContainerHeader::decode(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    ContainerHeader header;
    header.length = reader.u32();
    const uint16_t type = reader.u16();
    header.code = reader.u16();
    header.transactionId = reader.u32();
    // Checked before the cast, so no header leaves here with a type outside the enum. UNDEFINED
    // (0) is refused too, although encode would write it.
    if (type < 1 || type > 4) throw DecodeError("unknown container type " + std::to_string(type));
    header.type = static_cast<ContainerType>(type);
    // A smaller length would make the subtraction in payloadSize wrap to a huge number.
    if (header.length < ContainerHeaderSize) {
        throw DecodeError("container length " + std::to_string(header.length) + " is shorter than its header");
    }
    if (header.length == UnknownContainerLength && header.type != ContainerType::DATA) {
        throw DecodeError("only a data container may leave its length open");
    }
    return header;
}

std::optional<uint64_t> ContainerHeader::payloadSize() const {
    if (length == UnknownContainerLength) return std::nullopt;
    // Relies on a length of at least 12, which forPayload and decode both ensure: 20 gives 8, and
    // 12 gives an empty payload.
    return uint64_t{length} - ContainerHeaderSize;
}

Container Container::command(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params) {
    return withParams(ContainerType::COMMAND, code, transactionId, params);
}
Container Container::response(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params) {
    return withParams(ContainerType::RESPONSE, code, transactionId, params);
}
Container Container::event(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params) {
    return withParams(ContainerType::EVENT, code, transactionId, params);
}
Container Container::data(uint16_t code, uint32_t transactionId, std::vector<uint8_t> bytes) {
    return Container{ContainerType::DATA, code, transactionId, std::move(bytes)};
}

std::vector<uint32_t> Container::params() const {
    // Sizes 0, 4, 8, 12, 16 and 20 pass; 22 is no multiple of four and 24 would be a sixth
    // parameter. The whole multiple also lets the loop below end exactly at the last byte.
    if (payload.size() % 4 != 0 || payload.size() > 4 * MaxContainerParams) {
        throw DecodeError("a " + std::string(containerTypeName(type)) + " container of " +
                          std::to_string(payload.size()) + " payload bytes holds no whole parameter list");
    }
    ByteReader reader(payload);
    std::vector<uint32_t> params;
    while (reader.remaining() > 0) params.push_back(reader.u32());
    return params;
}

ContainerHeader Container::header() const {
    return ContainerHeader::forPayload(type, code, transactionId, payload.size());
}

std::vector<uint8_t> Container::encode() const {
    std::vector<uint8_t> bytes(ContainerHeaderSize + payload.size());
    const auto head = header().encode();
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + ContainerHeaderSize);
    return bytes;
}

Container Container::decode(std::span<const uint8_t> bytes) {
    // Must come first: it throws on fewer than 12 bytes, so the subtraction below cannot wrap.
    const ContainerHeader header = ContainerHeader::decode(bytes);
    const auto announced = header.payloadSize();
    // A length of 20 needs exactly 20 bytes, since 8 must equal 20 - 12. With the length left
    // open, everything after the header is taken as payload.
    if (announced && *announced != bytes.size() - ContainerHeaderSize) {
        throw DecodeError("container announces " + std::to_string(header.length) + " bytes but " +
                          std::to_string(bytes.size()) + " arrived");
    }
    return Container{header.type, header.code, header.transactionId,
                     std::vector<uint8_t>(bytes.begin() + ContainerHeaderSize, bytes.end())};
}

std::string describe(const ContainerHeader& header) {
    // The longest text, with both numbers at ten digits, stays under 50 characters.
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%04x tid %u len %u", containerTypeName(header.type), header.code,
                  header.transactionId, header.length);
    return text;
}

} // namespace simcam
