/*
 * Checks the byte layout of PTP containers in both directions: requests are serialized and read
 * back field by field, while responses and events are parsed from handmade bytes. The layout is a
 * 12-byte header (32-bit length, 16-bit type, 16-bit code, 32-bit transaction id) followed by
 * 32-bit parameters. The parsers are expected to return an empty optional for a container they
 * refuse, so the tests look at that before the fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "PTPContainers.h"
#include "simbus/Bytes.h"

namespace {

// The length field and the real size are separate arguments so that they can disagree. The final
// resize cuts the container short or pads it with zeros: size 11 drops the last header byte, and
// size 36 with no parameters adds 24 zero bytes.
std::vector<uint8_t> container(uint32_t length, uint16_t type, uint16_t code, uint32_t transactionId,
                               std::vector<uint32_t> parameters, size_t size) {
    simcam::ByteWriter writer;
    writer.u32(length).u16(type).u16(code).u32(transactionId);
    for (auto parameter : parameters) writer.u32(parameter);
    auto bytes = writer.take();
    bytes.resize(size, 0);
    return bytes;
}

TEST(PTPContainersTest, CommandBufferCarriesAtMostFiveParameters) {
    struct Case {
        uint16_t count;
        size_t size;
    };
    // Five parameters give 12 + 5 * 4 = 32 bytes; a count of 7 must give the same 32, in the
    // length field as well as in the buffer.
    for (const auto& c : {Case{0, 12}, Case{5, 32}, Case{7, 32}}) {
        PTPOperationRequest request;
        request.setOperationCode(0x1009);
        request.setNumberOfParameters(c.count);
        request.setParameter1(0x11);
        request.setParameter5(0x55);
        const auto bytes = request.commandBuffer();
        ASSERT_EQ(bytes.size(), c.size) << c.count;
        simcam::ByteReader reader(bytes);
        EXPECT_EQ(reader.u32(), c.size);
        EXPECT_EQ(reader.u16(), 1);
        EXPECT_EQ(reader.u16(), 0x1009);
        EXPECT_EQ(reader.u32(), 0u);
        if (c.count >= 5) {
            EXPECT_EQ(reader.u32(), 0x11u);
            // Skips parameters 2 to 4, which were not set, to reach the fifth.
            reader.bytes(12);
            EXPECT_EQ(reader.u32(), 0x55u);
        }
    }
}

TEST(PTPContainersTest, ResponsesAreReadAsFarAsTheirBytesGo) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<uint16_t> parameters; // empty: refused
    };
    // The parameter count follows from the smaller of the length field and the real size, less the
    // header, in whole words. Length 32 over 16 bytes gives (16 - 12) / 4 = 1, length 16 over 20
    // bytes also gives 1, and 14 bytes give 0. A length that overstates the bytes is tolerated at
    // 32 but refused at 0xFFFFFFFF.
    const std::vector<Case> cases = {
        {"12 bytes", container(12, 3, 0x2001, 7, {}, 12), 0},
        {"14 bytes of length 14", container(14, 3, 0x2001, 7, {}, 14), 0},
        {"five parameters", container(32, 3, 0x2001, 7, {1, 2, 3, 4, 5}, 32), 5},
        {"length above the bytes", container(32, 3, 0x2001, 7, {1}, 16), 1},
        {"length below the bytes", container(16, 3, 0x2001, 7, {1, 2}, 20), 1},
        {"36 bytes", container(36, 3, 0x2001, 7, {}, 36), std::nullopt},
        {"data container", container(12, 2, 0x2001, 7, {}, 12), std::nullopt},
        {"length below a header", container(8, 3, 0x2001, 7, {}, 12), std::nullopt},
        {"length far above", container(0xFFFFFFFF, 3, 0x2001, 7, {}, 12), std::nullopt},
        {"fewer than 12 bytes", container(12, 3, 0x2001, 7, {}, 11), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto response = PTPOperationResponse::initWithData(std::span<const uint8_t>(c.bytes));
        ASSERT_EQ(response.has_value(), c.parameters.has_value()) << c.name;
        if (!response) continue;
        EXPECT_EQ(response->responseCode(), 0x2001) << c.name;
        EXPECT_EQ(response->transactionID(), 7u) << c.name;
        EXPECT_EQ(response->numberOfParameters(), *c.parameters) << c.name;
        if (*c.parameters > 0) {
            EXPECT_EQ(response->parameter1(), 1u) << c.name;
        }
    }
    EXPECT_FALSE(PTPOperationResponse::initWithData(std::nullopt));
}

TEST(PTPContainersTest, EventsCarryAtMostThreeParameters) {
    const auto full = container(24, 4, 0x4006, 3, {0xD610, 2, 3}, 24);
    const auto event = PTPEvent::initWithData(std::span<const uint8_t>(full));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventCode(), 0x4006);
    EXPECT_EQ(event->numberOfParameters(), 3);
    EXPECT_EQ(event->parameter1(), 0xD610u);
    EXPECT_EQ(event->parameter3(), 3u);
    // The length field still promises three parameters, but 20 bytes hold only (20 - 12) / 4 = 2.
    const auto cut = container(24, 4, 0x4006, 3, {0xD610, 2}, 20);
    EXPECT_EQ(PTPEvent::initWithData(std::span<const uint8_t>(cut))->numberOfParameters(), 2);
    // One word more than the 24 bytes that three parameters need.
    const auto tooLong = container(28, 4, 0x4006, 3, {}, 28);
    EXPECT_FALSE(PTPEvent::initWithData(std::span<const uint8_t>(tooLong)));
    const auto response = container(12, 3, 0x4006, 3, {}, 12);
    EXPECT_FALSE(PTPEvent::initWithData(std::span<const uint8_t>(response)));
}

TEST(PTPContainersTest, DescriptionListsTheFields) {
    const auto bytes = container(20, 3, 0x2019, 0x10, {0xAB, 0xCD}, 20);
    const auto response = PTPOperationResponse::initWithData(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(response);
    const std::string text = response->description();
    // The digits after "<0x" are not compared; the text is matched up to them and again from ">:"
    // on.
    EXPECT_TRUE(text.starts_with("\nPTPOperationResponse <0x")) << text;
    EXPECT_NE(text.find(">:\n  responseCode        : 0x2019\n  transactionID       : 0x00000010\n"
                        "  numberOfParameters  : 2\n  parameters          : 0x000000AB\n"
                        "  parameters          : 0x000000CD\n\n"),
              std::string::npos)
        << text;
}

} // namespace
