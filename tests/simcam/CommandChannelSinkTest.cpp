// The camera's answers as PTP/IP command-channel packets: the sizes and types a host sees, whatever pieces the
// camera hands over, in few sends, and never a byte of a piece the camera has taken back.
#include "simcam/CommandChannelSink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "simbus/Bytes.h"

namespace {

using simcam::CommandChannelSink;
using simcam::ContainerHeader;
using simcam::ContainerType;

// The literal figures in the cases rest on a packet of 32768 data bytes: 3 * 32768 + 5464 =
// 103768.
constexpr size_t SinkPacket = CommandChannelSink::MaxDataPacket;
constexpr uint32_t SinkTransaction = 7;

// What went out: each packet whole, and how many sends carried them.
struct SinkWire {
    std::vector<std::vector<uint8_t>> packets;
    size_t sends = 0;
};

// Reads four little-endian bytes; `at + 4` must not pass the end of the packet, since subspan does
// not check it.
uint32_t sinkWord(const std::vector<uint8_t>& bytes, size_t at) {
    simcam::ByteReader reader(std::span<const uint8_t>(bytes).subspan(at, 4));
    return reader.u32();
}

// One data-in answer announcing `announced` bytes and handing over `pieces`, each from one buffer the camera
// overwrites with the next piece, then its response with one parameter.
SinkWire sinkAnswer(uint64_t announced, const std::vector<size_t>& pieces, std::vector<uint8_t>& sentData) {
    SinkWire wire;
    CommandChannelSink sink([&wire](const simcam::PacketBatch& batch, std::chrono::milliseconds) {
        ++wire.sends;
        for (size_t index = 0; index < batch.packets(); ++index) {
            auto& packet = wire.packets.emplace_back();
            // A packet can come as several slices, copied here because the buffer behind them may
            // be overwritten once the callback has returned.
            for (const auto slice : batch.packet(index)) packet.insert(packet.end(), slice.begin(), slice.end());
        }
    });
    sink.begin(ContainerHeader::forPayload(ContainerType::DATA, 0x1009, SinkTransaction, announced));
    std::vector<uint8_t> reused;
    // Counts on across pieces and wraps after 255, so bytes out of order show up in the
    // comparison.
    uint8_t next = 0;
    for (const size_t size : pieces) {
        reused.assign(size, 0);
        for (auto& byte : reused) byte = next++;
        sentData.insert(sentData.end(), reused.begin(), reused.end());
        sink.write(reused);
        // A sink that kept a view of the piece after write() would send these bytes in place of
        // the data.
        std::fill(reused.begin(), reused.end(), 0xEE); // taken back by the camera
    }
    sink.end();
    const std::vector<uint8_t> params = {1, 0, 0, 0};
    sink.begin(ContainerHeader::forPayload(ContainerType::RESPONSE, 0x2001, SinkTransaction, params.size()));
    sink.write(params);
    sink.end();
    return wire;
}

// The EndData packet carries data itself, so exactly 32768 bytes give no Data packet and one full
// EndData, while one byte more gives a full Data packet and an EndData of 1. `sends` counts those
// for the start and the response as well.
TEST(CommandChannelSink, DataGoesInWholePacketsAndAnEndDataOfTheRestInAFewSends) {
    struct Case {
        const char* name;
        uint64_t announced;
        std::vector<size_t> pieces;
        size_t dataPackets;
        size_t endDataBytes;
        size_t sends;
    };
    // The small pieces add up to 1000 + 10 + 32768 + 31758 + 32768 = 3 * 32768, hence two Data
    // packets and a full EndData. The phase cut short hands over 300000 of its 600000 announced
    // bytes: 9 * 32768 + 5088.
    const std::vector<Case> cases = {
        {"no data", 0, {}, 0, 0, 2},
        {"less than a packet", 100, {100}, 0, 100, 2},
        {"one packet", SinkPacket, {SinkPacket}, 0, SinkPacket, 2},
        {"a byte more than a packet", SinkPacket + 1, {SinkPacket + 1}, 1, 1, 3},
        {"small pieces", 3 * SinkPacket, {1000, 10, SinkPacket, SinkPacket - 1010, SinkPacket}, 2, SinkPacket, 4},
        {"whole pieces of many packets", 16 * SinkPacket, {8 * SinkPacket, 8 * SinkPacket}, 15, SinkPacket, 4},
        {"pieces across packets", 103768, {1000, SinkPacket, 70000}, 3, 5464, 4},
        {"a phase cut short", 600000, {262144, 37856}, 9, 5088, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> sentData;
        const SinkWire wire = sinkAnswer(c.announced, c.pieces, sentData);
        // The three others are the start, the EndData and the response.
        ASSERT_EQ(wire.packets.size(), c.dataPackets + 3);
        EXPECT_EQ(wire.sends, c.sends);

        const auto& start = wire.packets.front();
        ASSERT_EQ(start.size(), 20u);
        EXPECT_EQ(sinkWord(start, 0), 20u);
        EXPECT_EQ(sinkWord(start, 4), 9u);
        EXPECT_EQ(sinkWord(start, 8), SinkTransaction);
        // The announced length is 64 bits, low word first; the high word is widened before the
        // shift, because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(sinkWord(start, 12) | uint64_t{sinkWord(start, 16)} << 32, c.announced);

        std::vector<uint8_t> received;
        for (size_t index = 1; index <= c.dataPackets + 1; ++index) {
            const auto& packet = wire.packets[index];
            const bool last = index == c.dataPackets + 1;
            // Length, type and transaction number take 12 bytes ahead of the data.
            ASSERT_EQ(packet.size(), 12 + (last ? c.endDataBytes : SinkPacket)) << "packet " << index;
            EXPECT_EQ(sinkWord(packet, 0), packet.size());
            EXPECT_EQ(sinkWord(packet, 4), last ? 12u : 10u);
            EXPECT_EQ(sinkWord(packet, 8), SinkTransaction);
            received.insert(received.end(), packet.begin() + 12, packet.end());
        }
        EXPECT_TRUE(received == sentData) << "the data as the camera handed it over, in order";

        const auto& response = wire.packets.back();
        // 18 bytes in all: length 4, type 4, code 2, transaction 4 and one parameter of 4. The
        // first 7 is the packet type, the second the transaction.
        EXPECT_EQ(response, (std::vector<uint8_t>{18, 0, 0, 0, 7, 0, 0, 0, 1, 0x20, 7, 0, 0, 0, 1, 0, 0, 0}));
    }
}

} // namespace
