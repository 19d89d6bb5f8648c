/*
 * Runs three byte-range sources against each other: a file on disk, a buffer in memory and a
 * source whose first bytes are cached. One table of offsets and lengths goes through all three, so
 * they must agree on how a range is cut at the end. The other tests take the file source alone,
 * once with no file there and once with a file that shrinks after opening.
 */
#include "files/ExifDataSource.h"

#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace libkavro;
using kavro_test::LogLine;

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

struct RangeCase {
    size_t offset;
    size_t length;
    std::string expected;
};

TEST(ExifDataSource, FileMemoryAndCachedHeadYieldTheSameRanges) {
    // A range past the end is cut, not refused: offset 8 with length 5 gives "89". For offset 3
    // with SIZE_MAX the sum wraps round to 2, so the cut must not rest on offset plus length.
    const std::vector<RangeCase> cases = {
        {0, 0, ""},   {2, 3, "234"}, {0, 10, "0123456789"},    {8, 5, "89"},
        {10, 1, ""},  {11, 5, ""},   {3, SIZE_MAX, "3456789"}, {1, 4, "1234"},
        {4, 2, "45"}, {5, 0, ""},
    };
    kavro_test::TempDir folder;
    kavro_test::writeFileBytes(folder / "ten", bytesOf("0123456789"));
    File file(folder / "ten");
    ASSERT_TRUE(file);
    EXPECT_EQ(file.size(), 10u);
    RangeDataSource memory(bytesOf("0123456789"));
    // Only the first five bytes cached: ranges inside them, across their end and past it.
    HeadCachedSource cached(std::make_shared<RangeDataSource>(bytesOf("0123456789")), bytesOf("01234"));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        EXPECT_EQ(file.getBytes(c.offset, c.length), bytesOf(c.expected));
        EXPECT_EQ(memory.getBytes(c.offset, c.length), bytesOf(c.expected));
        EXPECT_EQ(cached.getBytes(c.offset, c.length), bytesOf(c.expected));
    }
}

TEST(ExifDataSource, MissingFileIsInvalidAndSilent) {
    kavro_test::TempDir folder;
    kavro_test::ScopedLogCapture log;
    File file(folder / "absent");
    EXPECT_FALSE(file);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_TRUE(file.getBytes(0, 4).empty());
    EXPECT_TRUE(log.takeLines().empty());
}

TEST(ExifDataSource, FailedReadIsLoggedOnceAndLaterReadsWork) {
    kavro_test::TempDir folder;
    kavro_test::writeFileBytes(folder / "shrinks", bytesOf("0123456789"));
    File file(folder / "shrinks");
    // Ten bytes were there at opening; the read of six bytes at offset 2 now finds two.
    std::filesystem::resize_file(folder / "shrinks", 4);
    kavro_test::ScopedLogCapture log;
    EXPECT_EQ(file.getBytes(2, 6), bytesOf("23"));
    EXPECT_EQ(log.takeLines(),
              (std::vector<LogLine>{{LogLevel::ERROR, "libkavro", "Error occurred while reading an Exif file"}}));
    EXPECT_EQ(file.getBytes(0, 2), bytesOf("01"));
    EXPECT_TRUE(log.takeLines().empty());
}

} // namespace
