#pragma once

#include "queue/ptp/PtpIpPackets.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kavro_test {

// The packets a camera sends on a PTP/IP command channel, whole, for feeding a scripted transport.
inline std::vector<uint8_t> responsePacket(uint16_t code, uint32_t transactionId, std::vector<uint32_t> params = {}) {
    return libkavro::IPPTOperationResp{code, transactionId, std::move(params)}.encode();
}
std::vector<uint8_t> dataPacket(libkavro::IPPTPacketType type, uint32_t transactionId,
                                const std::vector<uint8_t>& data);
inline std::vector<uint8_t> startDataPacket(uint32_t transactionId, uint64_t total) {
    const auto packet = libkavro::PtpIpStartData{transactionId, total}.encode();
    return {packet.begin(), packet.end()};
}
// A bare header, for packets whose body a test writes itself (or leaves out).
inline std::vector<uint8_t> packetHeader(uint32_t length, uint32_t type) {
    const auto bytes = libkavro::PtpIpHeader{length, type}.encode();
    return {bytes.begin(), bytes.end()};
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
// `size` bytes that differ from their neighbours, so a lost or moved byte shows.
inline std::vector<uint8_t> countingBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

inline uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 | uint32_t{bytes.at(at + 2)} << 16 |
           uint32_t{bytes.at(at + 3)} << 24;
}
inline uint64_t le64(const std::vector<uint8_t>& bytes, size_t at) {
    return le32(bytes, at) | uint64_t{le32(bytes, at + 4)} << 32;
}

} // namespace kavro_test
