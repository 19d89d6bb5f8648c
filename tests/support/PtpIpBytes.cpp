/*
 * Builds a whole data packet by putting the encoded header, which is told the payload's size, in
 * front of the payload; empty data leaves just the header.
 */
#include "support/PtpIpBytes.h"

#include <algorithm>

namespace kavro_test {

std::vector<uint8_t> dataPacket(libkavro::IPPTPacketType type, uint32_t transactionId,
                                const std::vector<uint8_t>& data) {
    const auto head = libkavro::encodeDataHeader(type, transactionId, data.size());
    std::vector<uint8_t> packet(head.size() + data.size());
    std::copy(head.begin(), head.end(), packet.begin());
    std::copy(data.begin(), data.end(), packet.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return packet;
}

} // namespace kavro_test
