// The camera's command channel reads ahead of the packet it returns: whatever the host's bytes hold and however they
// straddle its buffer, it hands back exactly the packets that came, in order, and stops where the framing breaks or
// the channel closes.
#include "simcam/PtpIpWire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace simcam::ptpip;
using simcam::ByteWriter;

struct Arrival {
    const char* name;
    // Bodies of whole packets, then the raw bytes that end the stream (a broken or cut packet, or nothing).
    std::vector<size_t> bodies;
    std::vector<uint8_t> tail;
    std::string error; // what the reader says about the tail, empty for a closed channel
};

std::vector<uint8_t> head(uint32_t length, uint32_t type) { return ByteWriter().u32(length).u32(type).take(); }

TEST(PtpIpPacketReader, ReturnsEveryPacketThatCameAndStopsWhereTheStreamBreaks) {
    const Arrival arrivals[] = {
        {"a request and its data phase together", {22, 12, 100, 10}, {}, ""},
        {"bodies about the buffer's size", {4088, 0, 4096, 1, 5000, 20000, 4087}, {}, ""},
        {"a length shorter than its head", {30}, head(7, Data), "packet of type 10 with length 7 breaks the framing"},
        {"a length past the limit",
         {30},
         head(MaxPacketLength + 1, Data),
         "packet of type 10 with length 1048577 breaks the framing"},
        {"a channel closed inside a head", {30}, {0x20, 0, 0}, ""},
        {"a channel closed inside a body",
         {30},
         [] {
             auto bytes = head(5000, Data);
             bytes.resize(3000);
             return bytes;
         }(),
         ""},
    };
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        std::vector<uint8_t> stream;
        std::vector<Packet> sent;
        for (size_t i = 0; i < arrival.bodies.size(); ++i) {
            Packet packet{static_cast<uint32_t>(StartData + i % 4), std::vector<uint8_t>(arrival.bodies[i])};
            for (size_t b = 0; b < packet.body.size(); ++b) packet.body[b] = static_cast<uint8_t>(b * 7 + i);
            const auto whole = packet.whole();
            stream.insert(stream.end(), whole.begin(), whole.end());
            sent.push_back(std::move(packet));
        }
        stream.insert(stream.end(), arrival.tail.begin(), arrival.tail.end());

        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const simcam::TcpSocket camera(ends[0]);
        {
            const simcam::TcpSocket host(ends[1]);
            ASSERT_TRUE(host.writeAll(stream.data(), stream.size()));
        } // closed: the reader meets the end after the last byte

        PacketReader reader(camera);
        std::string error;
        for (const auto& expected : sent) {
            const auto packet = reader.read(error);
            ASSERT_TRUE(packet) << error;
            EXPECT_EQ(packet->type, expected.type);
            EXPECT_EQ(packet->body, expected.body);
        }
        EXPECT_FALSE(reader.read(error));
        EXPECT_EQ(error, arrival.error);
    }
}

} // namespace
