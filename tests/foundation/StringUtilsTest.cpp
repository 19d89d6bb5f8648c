/*
 * Checks the string helpers for trimming, case, number parsing, hex and URL encoding, MD5 and
 * errno texts, mostly by literal pairs of input and output. MD5 is judged by the system's md5sum
 * instead, through a file in a temporary directory.
 */
#include "foundation/StringUtils.h"

#include "support/Shell.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace libkavro;

namespace {

TEST(StringUtils, Trimming) {
    EXPECT_EQ(trim("xxabcxx", "x"), "abc");
    EXPECT_EQ(trim("xxabcxx", "abcx"), "");
    EXPECT_EQ(trim("xxabcxx", ""), "xxabcxx");
    EXPECT_EQ(rtrim("abcxx", "x"), "abc");
    EXPECT_EQ(rtrim("xx", "x"), "");
    // The length is passed because the text contains a NUL. Without a character set rtrim drops
    // spaces and NULs but not tabs, so the last character stops it at once.
    const std::string tabLast("ab  \0\t", 6);
    EXPECT_EQ(rtrim(tabLast), tabLast);
    EXPECT_EQ(rtrim(std::string("ab \0\0", 5)), "ab");
    EXPECT_EQ(stripCharsFromString("a-b:c-d", "-:"), "abcd");
    EXPECT_EQ(stripCharsFromString("a-b:c-d", std::string("-")), "ab:cd");
}

TEST(StringUtils, CaseConversionKeepsBytesOutsideAscii) {
    const std::string mixed = "AbZ\xC3\x89\xFF";
    EXPECT_EQ(toLowercase(mixed), "abz\xC3\x89\xFF");
    EXPECT_EQ(toUppercase(mixed), "ABZ\xC3\x89\xFF");
}

TEST(StringUtils, Numbers) {
    EXPECT_EQ(stringToInt("42abc"), 42);
    EXPECT_EQ(stringToInt("-7"), -7);
    EXPECT_EQ(stringToInt("abc"), std::nullopt);
    // Too large for an int: the result is empty, just as for text without a number.
    EXPECT_EQ(stringToInt("99999999999999999999"), std::nullopt);

    const std::vector<std::pair<std::string, std::string>> firmware{
        {"02.01.005", "2.1.5"}, {"1.00", "1.0"}, {"100", "100"}, {"A05", "A05"}};
    for (const auto& [text, pretty] : firmware) EXPECT_EQ(prettyPrintFirmwareVersion(text), pretty) << text;

    // Malformed fractions and a zero denominator give -1. Only the first two numbers count, so
    // 1/2/9 is 50.
    const std::vector<std::pair<std::string, int32_t>> fractions{
        {"1/3", 33},   {"3/2", 150},
        {"-1/2", -50}, {"5/0", -1},
        {"5", -1},     {"x/2", -1},
        {"1/2/9", 50}, {"2000000000/1", INT32_MAX}, // far outside int32: saturated instead of an undefined conversion
    };
    for (const auto& [text, percent] : fractions) EXPECT_EQ(convertRationalStringToPercent(text), percent) << text;
}

TEST(StringUtils, HexAndUrl) {
    EXPECT_EQ(urlEncode("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(urlEncode("\xC3\xA9-._"), "%C3%A9-._");
    EXPECT_EQ(uint8vectorToHex({0x00, 0xAB, 0x10}), "00ab10");
    const std::vector<uint8_t> bytes{0x0F, 0xF0};
    EXPECT_EQ(uint8spanToHex(bytes), "0ff0");
    // An empty range, where begin equals end, gives an empty string.
    EXPECT_EQ(uint8arrToHex(bytes.data(), bytes.data()), "");
    EXPECT_EQ(to_hex_string(0x2001), "2001");
    EXPECT_EQ(to_hex_string(0), "0");
    EXPECT_EQ(to_hex_string(0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
}

TEST(StringUtils, Md5AgreesWithMd5sum) {
    kavro_test::TempDir dir;
    std::string binary(300, '\0');
    // The values wrap around at 256, so the input contains NULs and bytes above 0x7F and would
    // expose any handling as a C string.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    for (const auto& text : {std::string(), std::string("a"), std::string("The quick brown fox"), binary}) {
        kavro_test::writeFile(dir / "input", text);
        // md5sum prints the file name after the digest, so only the 32 hex digits are kept.
        const auto judged = kavro_test::commandOutput("md5sum " + (dir / "input").string()).substr(0, 32);
        EXPECT_EQ(calcMD5(text), judged);
    }
}

TEST(StringUtils, ErrnoText) {
    // Set directly before the call, since other library calls in between may overwrite errno.
    errno = ENOENT;
    EXPECT_EQ(getErrnoString("open failed"), std::string("open failed (") + std::strerror(ENOENT) + ")");
    // ENOMSG stands for "no message set", and a prefix already ending in a colon gets the text
    // appended without parentheses.
    errno = ENOMSG;
    EXPECT_EQ(getErrnoString("open failed: "), "open failed: no message set");
}

} // namespace
