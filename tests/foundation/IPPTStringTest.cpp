/*
 * These tests pin the byte form of IPPT strings in both directions: one count byte, then UTF-16LE
 * units, with the count covering the closing zero unit. Expected bytes come from iconv or are
 * written out by hand, so the library's own conversion is not its only witness. Two writers and
 * several readers run over the same inputs, and they agree except where a test shows a difference,
 * as for empty text. The failure tests also check that a refused read leaves the caller's cursor
 * where it was.
 */
#include "foundation/IPPTString.h"
#include "foundation/IPPTSerialization.h"
#include "foundation/Result.h"

#include "support/ByteText.h"
#include "support/IPPTBytes.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace libkavro;
using kavro_test::hexBytes;
using kavro_test::hexText;
using kavro_test::serialized;

namespace {

// The UTF-16LE form of `text` as iconv produces it.
std::vector<uint8_t> iconvUtf16le(const std::string& text) {
    // The format '%s' keeps percent signs and backslashes in the text literal and adds no newline.
    // Naming UTF-16LE rather than UTF-16 keeps iconv from putting a byte order mark in front.
    const std::string units = kavro_test::commandOutput("printf '%s' " + kavro_test::shellQuoted(text) +
                                                        " | iconv -f UTF-8 -t UTF-16LE 2>/dev/null");
    return {units.begin(), units.end()};
}

TEST(IPPTString, ConvertsAsIconvDoes) {
    const std::vector<std::string> texts{
        "AB",
        "\xC3\xA9",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80 \xF0\x9F\x93\xB7", // two characters outside the BMP: surrogate pairs
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto units = iconvUtf16le(text);
        // Three extra bytes: one for the count and two for the zero unit. The vector starts
        // zeroed, so the terminator needs no further write.
        std::vector<uint8_t> expected(units.size() + 3, 0); // count, units, terminator
        // The count is in units, not bytes: "AB" gives 4 bytes, so 4 / 2 + 1 = 3. The last text
        // has two surrogate pairs and a space, 5 units, so its count is 6.
        expected[0] = static_cast<uint8_t>(units.size() / 2 + 1);
        std::copy(units.begin(), units.end(), expected.begin() + 1);

        EXPECT_EQ(hexText(serialized(text)), hexText(expected));
        EXPECT_EQ(hexText(stringToPTPString(text)), hexText(expected));
        EXPECT_EQ(kavro_test::readWhole<std::string>(expected), text);
        const uint8_t* cursor = expected.data();
        EXPECT_EQ(parseIPPTString(cursor, expected.data() + expected.size()), text);
        EXPECT_EQ(cursor, expected.data() + expected.size());
        // This converter takes bare units, so the range starts after the count byte; it ends past
        // the zero unit, which must not show up in the text.
        EXPECT_EQ(utf16ToUtf8(expected.data() + 1, expected.data() + expected.size()), text);
    }
}

// Empty text is where the two writers part: serialized gives a lone zero count, stringToPTPString
// a count of 1 and a zero unit. 254 one-unit characters are the longest text that fits, since the
// terminator makes 255, the largest value of the count byte; the whole then takes 1 + 2 * 255 =
// 511 bytes.
TEST(IPPTString, WriterForms) {
    EXPECT_EQ(hexText(serialized("")), "00");
    EXPECT_EQ(hexText(serialized("AB")), "03 41 00 42 00 00 00");
    EXPECT_EQ(hexText(serialized("\xC3\xA9")), "02 e9 00 00 00");
    EXPECT_EQ(serialized(std::string(254, 'a')).front(), 0xFF);
    EXPECT_EQ(serialized(std::string(254, 'a')).size(), 1u + 2 * 255);
    EXPECT_EQ(hexText(stringToPTPString("")), "01 00 00");
    EXPECT_EQ(hexText(stringToPTPString("AB")), "03 41 00 42 00 00 00");
    EXPECT_EQ(stringToPTPString(std::string(254, 'a')).front(), 0xFF);
}

TEST(IPPTString, RefusesTooLongAndInvalidText) {
    for (const auto& write : std::vector<std::function<void()>>{
             [] { serialized(std::string(255, 'a')); },
             [] { stringToPTPString(std::string(255, 'a')); }, // would wrap the count byte to 0
             [] { stringToPTPString(std::string(300, 'a')); },
         }) {
        try {
            write();
            ADD_FAILURE() << "accepted";
        } catch (const LibkavroException& e) {
            EXPECT_STREQ(e.what(), "Cannot serialize IPPT string - it is too long");
            EXPECT_EQ(e.getResult().code, ResultCode::INVALID_PARAMETER);
        }
    }
    // A zero inside would end the text there on the camera.
    for (const std::string& zero : {std::string("ab\0cd", 5), std::string("\0", 1)}) {
        // Both zeros are refused, the one in the middle and the one that is the whole text. The
        // explicit lengths matter, because a std::string built from the bare literal would end at
        // the zero.
        try {
            stringToPTPString(zero);
            ADD_FAILURE() << "accepted";
        } catch (const LibkavroException& e) {
            EXPECT_STREQ(e.what(), "Cannot serialize IPPT string - it holds a zero character");
            EXPECT_EQ(e.getResult().code, ResultCode::INVALID_PARAMETER);
        }
    }
    // iconv refuses the same bytes.
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
        // In order: a lead byte without its continuation, an overlong form, an encoded surrogate,
        // a code point above 0x10FFFF, and a byte that UTF-8 never uses.
        EXPECT_THROW(serialized(bad), std::range_error) << hexText({bad.begin(), bad.end()});
        EXPECT_THROW(stringToPTPString(bad), std::range_error);
        EXPECT_THROW(iconvUtf16le(bad), std::runtime_error);
    }
    EXPECT_THROW(kavro_test::readWhole<std::string>(hexBytes("02 00 d8 00 00")),
                 std::range_error); // unpaired high surrogate
    // Here the low surrogate 0xDC00 comes first with no high one before it, the mirror of the case
    // above.
    EXPECT_THROW(kavro_test::readWhole<std::string>(hexBytes("03 00 dc 41 00 00 00")), std::range_error);
}

TEST(IPPTString, ReaderForms) {
    struct Case {
        std::string hex;
        std::string text;
        std::size_t consumed;
    };
    const std::vector<Case> cases{
        {"00 ff ff", "", 1},
        {"03 41 00 42 00 00 00 ff", "AB", 7},
        {"03 41 00 00 00 42 00", "A", 7},
        {"02 41 00 42 00", "AB", 5}, // no terminator among the units: all of them
    };
    // The count alone decides how far a reader advances, while the first zero unit decides where
    // the text ends. With count 3 and units 0x41, 0, 0x42 the text is "A", yet 1 + 3 * 2 = 7 bytes
    // are consumed, so the next field is still found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = hexBytes(c.hex);
        const auto [text, next] = deserializeIPPT<std::string>(bytes.data(), bytes.data() + bytes.size());
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(next - bytes.data(), static_cast<long>(c.consumed));
        const uint8_t* cursor = bytes.data();
        EXPECT_EQ(parseIPPTString(cursor, bytes.data() + bytes.size()), c.text);
        EXPECT_EQ(cursor - bytes.data(), static_cast<long>(c.consumed));
        RawDataReader reader(bytes, MSB_FIRST); // the string is little-endian whatever the reader's order
        EXPECT_EQ(readIPPTString(reader), c.text);
        EXPECT_EQ(reader.cursor, c.consumed);
    }
}

TEST(IPPTString, TruncatedStringsFail) {
    // Count 5 stands for A, é, a surrogate pair and the terminator: 1 + 5 * 2 = 11 bytes. Each
    // shorter prefix, from 0 to 10 bytes, must fail, including those cut inside a unit or between
    // the two surrogates.
    const auto full = hexBytes("05 41 00 e9 00 3d d8 00 de 00 00");
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(n));
        const uint8_t* cursor = prefix.data();
        try {
            parseIPPTString(cursor, prefix.data() + n);
            ADD_FAILURE() << n;
        } catch (const LibkavroException& e) {
            EXPECT_EQ(e.getResult().code, ResultCode::DATA_INVALID);
            EXPECT_STREQ(e.what(), n == 0 ? "Cannot parse IPPT data: insufficient bytes"
                                          : "Cannot parse IPPT string: insufficient bytes for characters");
        }
        // The pointer may move only after a complete parse, so a caller that catches the exception
        // still stands at the start of the string.
        EXPECT_EQ(cursor, prefix.data());
        RawDataReader reader(prefix, LSB_FIRST);
        EXPECT_THROW(readIPPTString(reader), DataSource::ReadError) << n;
        EXPECT_EQ(reader.cursor, 0u) << n;
    }
    // Enough bytes are present this time, but 0xD83D is followed by 0x0041 instead of a low
    // surrogate. The failure comes from the conversion, and the reader's cursor must stay put for
    // that as well.
    const auto unpaired = hexBytes("02 3d d8 41 00");
    RawDataReader reader(unpaired, LSB_FIRST);
    EXPECT_THROW(readIPPTString(reader), std::range_error);
    EXPECT_EQ(reader.cursor, 0u);
    const auto units = hexBytes("41 00 42 00");
    // Unlike the counted readers, which accept units without a terminator, utf16ToUtf8 has only
    // the range to go by and insists on a zero unit within it.
    EXPECT_THROW(utf16ToUtf8(units.data(), units.data() + units.size()), LibkavroException); // no zero unit
}

} // namespace
