/*
 * Checks the byte form of containers against hand-written bytes, so that a mistake made alike in
 * encoder and decoder cannot hide. A table drives the decoding, each entry giving either the
 * container expected or a piece of the error text. The other tests cover the edges: parameter
 * payloads, sizes too big for the 32-bit length, and string and array reads that run out of input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simbus/Container.h"

using namespace simcam;

namespace {

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    Container expected;     // when `error` is empty
    const char* error = ""; // a part of the DecodeError's text
};

// Fields are little-endian: length in 4 bytes, type in 2, code in 2, transaction number in 4, then
// the payload. The length counts the header too, so the command with one parameter announces 0x10
// = 12 + 4 bytes.
const std::vector<DecodeCase> decodeCases = {
    {"command without parameters",
     {0x0C, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x00, 0, 0, 0},
     Container{ContainerType::COMMAND, 0x1001, 0, {}}},
    {"command with one parameter",
     {0x10, 0, 0, 0, 0x01, 0x00, 0x15, 0x10, 0x07, 0, 0, 0, 0x10, 0xD6, 0, 0},
     Container{ContainerType::COMMAND, 0x1015, 7, {0x10, 0xD6, 0, 0}}},
    {"response",
     {0x0C, 0, 0, 0, 0x03, 0x00, 0x19, 0x20, 0x02, 0x01, 0, 0},
     Container{ContainerType::RESPONSE, 0x2019, 0x102, {}}},
    {"event",
     {0x10, 0, 0, 0, 0x04, 0x00, 0x06, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0xD6, 0, 0},
     Container{ContainerType::EVENT, 0x4006, 0xFFFFFFFF, {0x10, 0xD6, 0, 0}}},
    {"data",
     {0x0F, 0, 0, 0, 0x02, 0x00, 0x16, 0x10, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC},
     Container{ContainerType::DATA, 0x1016, 3, {0xAA, 0xBB, 0xCC}}},
    {"data of open length",
     {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x09, 0x10, 0x03, 0, 0, 0, 0x01},
     Container{ContainerType::DATA, 0x1009, 3, {0x01}}},
    {"fewer bytes than a header", {0x0C, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x00, 0, 0}, {}, "need 4 bytes"},
    {"length beyond the bytes",
     {0x10, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x00, 0, 0, 0},
     {},
     "announces 16 bytes but 12"},
    {"length short of the bytes",
     {0x0C, 0, 0, 0, 0x02, 0x00, 0x01, 0x10, 0x00, 0, 0, 0, 0x55},
     {},
     "announces 12 bytes but 13"},
    {"length below a header", {0x08, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x00, 0, 0, 0}, {}, "shorter than its header"},
    {"type 0", {0x0C, 0, 0, 0, 0x00, 0x00, 0x01, 0x10, 0x00, 0, 0, 0}, {}, "unknown container type 0"},
    {"type 5", {0x0C, 0, 0, 0, 0x05, 0x00, 0x01, 0x10, 0x00, 0, 0, 0}, {}, "unknown container type 5"},
    {"open length on a command",
     {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x01, 0x10, 0, 0, 0, 0},
     {},
     "only a data container"},
};

TEST(ContainerTest, DecodesHandMadeBytes) {
    for (const auto& c : decodeCases) {
        SCOPED_TRACE(c.name);
        // An empty text starts with its terminator, so this is false for the cases that must
        // decode.
        if (*c.error) {
            try {
                Container::decode(c.bytes);
                ADD_FAILURE() << "decoded";
            } catch (const DecodeError& error) {
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            }
            continue;
        }
        const Container decoded = Container::decode(c.bytes);
        EXPECT_EQ(decoded, c.expected);
        // The open-length case is left out, since its 0xFFFFFFFF does not tell the 13 bytes it
        // really has.
        if (c.bytes[0] != 0xFF) { // a container encodes to its own bytes
            EXPECT_EQ(decoded.encode(), c.bytes);
        }
    }
}

TEST(ContainerTest, ParamsAreWholeAndAtMostFive) {
    const uint32_t five[] = {1, 2, 3, 4, 0xA0B0C0D0};
    EXPECT_EQ(Container::command(0x1007, 1, five).params(), std::vector<uint32_t>(std::begin(five), std::end(five)));
    // 12 header bytes and five parameters of 4.
    EXPECT_EQ(Container::command(0x1007, 1, five).encode().size(), 32u);

    Container six = Container::command(0x1007, 1, five);
    // Appending to the payload directly makes 24 bytes, still whole parameters, so only the limit
    // of five can refuse them.
    six.payload.insert(six.payload.end(), {0, 0, 0, 0});
    EXPECT_THROW(six.params(), DecodeError);
    // Three bytes are no whole parameter.
    EXPECT_THROW((Container{ContainerType::RESPONSE, 0x2001, 1, {1, 2, 3}}.params()), DecodeError);
}

TEST(ContainerTest, LengthsBeyondThirtyTwoBitsAreLeftOpen) {
    // 0xFFFFFFF2 + 12 = 0xFFFFFFFE is the largest length that can be written; one payload byte
    // more gives 0xFFFFFFFF, which is the open-length mark itself.
    EXPECT_EQ(ContainerHeader::forPayload(ContainerType::DATA, 0x1009, 1, 0xFFFFFFF2ULL).length, 0xFFFFFFFEu);
    EXPECT_EQ(ContainerHeader::forPayload(ContainerType::DATA, 0x1009, 1, 0xFFFFFFF3ULL).length,
              UnknownContainerLength);
    // The low 32 bits of this size are zero, so a truncated length would pass for an empty
    // payload.
    EXPECT_EQ(ContainerHeader::forPayload(ContainerType::DATA, 0x1009, 1, 5ULL << 32).payloadSize(), std::nullopt);
}

TEST(ByteCodecTest, StringsRoundTripAndRefuseShortInput) {
    // The last text holds a character beyond 16 bits, which takes two units in PTP's UTF-16
    // strings.
    for (const std::string text : {"", "ABC", "café ß", "emoji \xF0\x9F\x93\xB7"}) {
        ByteWriter writer;
        writer.string(text).u16(0xBEEF);
        ByteReader reader(writer.data());
        EXPECT_EQ(reader.string(), text);
        EXPECT_EQ(reader.u16(), 0xBEEF); // the string took exactly its own bytes
    }
    // The count says four characters but two follow. The failed read must leave the position at 0,
    // not behind the count.
    const std::vector<uint8_t> cut = {0x04, 'A', 0, 'B', 0};
    ByteReader reader(cut);
    EXPECT_THROW(reader.string(), DecodeError);
    EXPECT_EQ(reader.position(), 0u);

    // Announces 0x0FFFFFFF elements, about a gigabyte, with only one present; the read has to end
    // in a DecodeError, not in a failed allocation.
    const std::vector<uint8_t> hugeArray = {0xFF, 0xFF, 0xFF, 0x0F, 1, 0, 0, 0};
    ByteReader arrayReader(hugeArray);
    EXPECT_THROW(arrayReader.u32Array(), DecodeError);
}

} // namespace
