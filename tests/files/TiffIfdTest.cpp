/*
 * Exercises parsing, loading, decoding, converting and writing TIFF directories, mostly on blocks
 * built in memory. A directory is first parsed from its own bytes, which yields the entries;
 * loadEntryData then fetches from a data source the values that do not fit into an entry, and the
 * getters decode what was loaded. A getter that finds too few bytes gives an empty result and logs
 * a warning, which ScopedLogCapture collects and takeLines hands over and clears. Tests that
 * expect warnings therefore take them before the next check.
 */
#include "files/TiffIfd.h"

#include "files/ExifDataSource.h"
#include "foundation/DataSource.h"
#include "support/LogCapture.h"
#include "support/TiffBuilder.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::LogLine;
using kavro_test::TiffBuilder;
using kavro_test::warning;

namespace {

// Parses directory `index` of a hand-built block and loads its values from the same bytes.
TiffIfd loadDirectory(const TiffBuilder& builder, ByteOrder order, size_t index = 0) {
    const auto block = builder.build();
    // The directory is parsed from a span that begins at its own first byte, but value offsets
    // count from the start of the block, so loading below uses the whole block with base 0.
    TiffIfd ifd(TiffIfdType::MAIN_IMAGE, "IFD-0", order, std::span(block).subspan(builder.offsetOf(index)));
    ifd.loadEntryData(std::make_shared<RangeDataSource>(block), 0);
    return ifd;
}

// Builds an entry without parsing, so that a test can pair a count with fewer bytes than it calls
// for. The tag is left at its default because the getters tested here go by format, count and
// data.
TiffIfdEntry entry(TiffDataFormat format, uint32_t count, std::vector<uint8_t> data, ByteOrder order = LSB_FIRST) {
    TiffIfdEntry e;
    e.format = format;
    e.count = count;
    e.data = std::move(data);
    e.byteOrder = order;
    return e;
}

TEST(TiffIfd, ParsesDirectoriesAndToleratesDamage) {
    kavro_test::ScopedLogCapture log;
    {
        SCOPED_TRACE("no entries, next offset above 65535 kept whole");
        // Two bytes of entry count, here 0, then the next offset 70 11 01 00, which is 0x00011170
        // or 70000 in little-endian order. Keeping only 16 bits would give 0x1170.
        const std::vector<uint8_t> bytes{0, 0, 0x70, 0x11, 0x01, 0x00};
        TiffIfd ifd(TiffIfdType::OTHER, "x", LSB_FIRST, bytes);
        EXPECT_TRUE(ifd.entries.empty());
        EXPECT_EQ(ifd.nextIfdOffset, 0x11170u);
    }
    {
        SCOPED_TRACE("three announced, two present");
        TiffBuilder builder(MSB_FIRST);
        builder.addIfd({builder.shortEntry(1, 1), builder.shortEntry(2, 2), builder.shortEntry(3, 3)});
        const auto block = builder.build();
        // The count still announces three entries; the bytes end after two.
        TiffIfd ifd(TiffIfdType::OTHER, "x", MSB_FIRST, std::span(block).subspan(8, 2 + 24));
        // The two entries that are present get dropped as well: a directory cut short counts as
        // empty, not as a partial one.
        EXPECT_EQ(ifd.entryCount, 0);
        EXPECT_TRUE(ifd.entries.empty());
        EXPECT_EQ(log.takeLines(), std::vector{warning("TiffIfdEntry: IFD directory is corrupt, aborting")});
    }
    {
        SCOPED_TRACE("unknown format skipped but counted");
        TiffBuilder builder(LSB_FIRST);
        // Format 13 has no known size, so its entry is left out of `entries` while `entryCount`
        // still includes it. The two numbers may differ, and code that indexes `entries` must go
        // by its size.
        builder.addIfd({{7, 13, 1, {1, 2, 3, 4}}, builder.shortEntry(274, 6)});
        const auto ifd = loadDirectory(builder, LSB_FIRST);
        EXPECT_EQ(ifd.entryCount, 2);
        ASSERT_EQ(ifd.entries.size(), 1u);
        // A value held inside the entry keeps all four bytes of the field, although one SHORT uses
        // just the first two.
        EXPECT_EQ(ifd.entries[0].data, (std::vector<uint8_t>{6, 0, 0, 0}));
        EXPECT_EQ(ifd.entries[0].getLong(), 6u);
    }
    // The warning of the second block was taken there, so this shows that neither the empty
    // directory nor the unknown format logged anything.
    EXPECT_TRUE(log.takeLines().empty());
}

TEST(TiffIfd, TypedGettersReadTheirFormatsInEitherByteOrder) {
    using F = TiffDataFormat;
    // `number` is 64 bits wide so that it holds both unsigned 32-bit values and negative ones. An
    // empty `warning` means that nothing may be logged.
    struct Case {
        const char* name;
        TiffIfdEntry entry;
        std::optional<int64_t> number; // from the getter named below
        std::string getter;
        std::string warning;
    };
    // A wrong format gives no value silently, whereas missing bytes also log a warning. getShort
    // checks the length before the format: a LONG of four bytes is refused quietly, but a LONG of
    // one byte warns. In the SSHORT case FF FE reads as 0xFFFE, which is -2 once the sign is
    // extended.
    const std::vector<Case> cases = {
        {"SHORT widened", entry(F::SHORT, 1, {0x01, 0x02, 0, 0}, MSB_FIRST), 0x0102, "getLong", ""},
        {"LONG", entry(F::LONG, 1, {0x01, 0x02, 0x03, 0x04}), 0x04030201, "getLong", ""},
        {"LONG short of bytes", entry(F::LONG, 1, {1, 2}), std::nullopt, "getLong",
         "TiffIfdEntry: not enough bytes to getLong"},
        {"BYTE is no long", entry(F::BYTE, 1, {1, 0, 0, 0}), std::nullopt, "getLong", ""},
        {"SSHORT sign-extended", entry(F::SSHORT, 1, {0xFF, 0xFE, 0, 0}, MSB_FIRST), -2, "getSLong", ""},
        {"SLONG", entry(F::SLONG, 1, {0xFE, 0xFF, 0xFF, 0xFF}), -2, "getSLong", ""},
        {"SLONG short of bytes", entry(F::SLONG, 1, {1}), std::nullopt, "getSLong",
         "TiffIfdEntry: not enough bytes to getSLong"},
        {"getShort of SHORT", entry(F::SHORT, 1, {0x34, 0x12}), 0x1234, "getShort", ""},
        {"getShort of LONG", entry(F::LONG, 1, {1, 0, 0, 0}), std::nullopt, "getShort", ""},
        {"getShort short of bytes, any format", entry(F::LONG, 1, {1}), std::nullopt, "getShort",
         "TiffIfdEntry: not enough bytes to getShort"},
        {"getSShort", entry(F::SSHORT, 1, {0xFF, 0xFF}), -1, "getSShort", ""},
        {"getSShort short of bytes", entry(F::SSHORT, 1, {}), std::nullopt, "getSShort",
         "TiffIfdEntry: not enough bytes to getSShort"},
    };
    kavro_test::ScopedLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<int64_t> got;
        // A getter name that matches none of the first three falls through to getSShort, so a
        // misspelt one would test the wrong function.
        if (c.getter == "getLong")
            got = c.entry.getLong();
        else if (c.getter == "getSLong")
            got = c.entry.getSLong();
        else if (c.getter == "getShort")
            got = c.entry.getShort();
        else
            got = c.entry.getSShort();
        EXPECT_EQ(got, c.number);
        // Taken once per case, so that a warning cannot spill over into the next one.
        const auto lines = log.takeLines();
        if (c.warning.empty())
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector{warning(c.warning)});
    }
}

TEST(TiffIfd, TextsVectorsAndRationals) {
    using F = TiffDataFormat;
    kavro_test::ScopedLogCapture log;
    // Blanks and zeros are trimmed from the end of the text. The next line shows that control
    // characters inside it stay and that UNDEFINED is accepted as text too.
    EXPECT_EQ(entry(F::ASCII, 7, {'A', 'B', 'C', ' ', ' ', 0, 0}).getString(), "ABC");
    EXPECT_EQ(entry(F::UNDEFINED, 4, {'x', '\t', '\n', 'y'}).getString(), "x\t\ny");
    EXPECT_EQ(entry(F::SHORT, 1, {'A', 0}).getString(), std::nullopt);
    EXPECT_EQ(entry(F::LONG, 2, {1, 0, 0, 0, 2, 0, 0, 0}).getLongVector(), (std::vector<uint32_t>{1, 2}));

    // Starts with a value of its own, so a call that failed to write the result would show up as
    // 9/9.
    std::optional<TiffRational> rational{TiffRational{9, 9}};
    // The numerator comes first, then the denominator: 00 00 07 D0 is 0x7D0 = 2000.
    entry(F::RATIONAL, 1, {0, 0, 0, 10, 0, 0, 7, 0xD0}, MSB_FIRST).value(rational);
    EXPECT_EQ(rational, (TiffRational{10, 2000}));
    std::optional<std::vector<TiffRational>> rationals;
    entry(F::RATIONAL, 2, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}).value(rationals);
    EXPECT_EQ(rationals, (std::vector<TiffRational>{{1, 2}, {3, 4}}));
    std::optional<uint8_t> byte;
    entry(F::BYTE, 1, {7, 0, 0, 0}).value(byte);
    EXPECT_EQ(byte, 7);
    EXPECT_TRUE(log.takeLines().empty());

    // `rational` still holds 10/2000 here, and the failed read must clear it instead of leaving
    // the old value.
    entry(F::RATIONAL, 1, {1, 2, 3}).value(rational);
    EXPECT_EQ(rational, std::nullopt);
    // Three rationals need 24 bytes and 16 are given. Unlike the single value, the result is then
    // a present but empty vector, and the two that would fit are not returned.
    entry(F::RATIONAL, 3, std::vector<uint8_t>(16)).value(rationals);
    EXPECT_EQ(rationals, std::vector<TiffRational>{});
    entry(F::BYTE, 1, {}).value(byte);
    EXPECT_EQ(byte, std::nullopt);
    entry(F::LONG, 3, std::vector<uint8_t>(8)).getLongVector();
    EXPECT_EQ(log.takeLines(), (std::vector{warning("TiffIfdEntry: not enough bytes to get rational"),
                                            warning("TiffIfdEntry: not enough bytes to get rational vector"),
                                            warning("TiffIfdEntry: not enough bytes to get byte"),
                                            warning("TiffIfdEntry: not enough bytes to getLongVector")}));
}

TEST(TiffIfd, LoadsValuesWithinTheSourceAndBudget) {
    TiffBuilder builder(LSB_FIRST);
    // The text takes 10 characters and a final zero, 11 bytes, and the rational 8; both are stored
    // outside the directory. The SHORT fits into its entry.
    builder.addIfd({builder.ascii(271, "Maker Name"), builder.rational(33434, 1, 200), builder.shortEntry(274, 3)});
    const auto block = builder.build();
    // The directory starts right after the 8-byte TIFF header.
    const auto directory = std::span(block).subspan(8);
    kavro_test::ScopedLogCapture log;
    {
        TiffIfd ifd(TiffIfdType::MAIN_IMAGE, "IFD-0", LSB_FIRST, directory);
        const auto used = ifd.loadEntryData(std::make_shared<RangeDataSource>(block), 0);
        // Only values loaded from outside the entries count as used, so the SHORT adds nothing to
        // the 19 bytes.
        EXPECT_EQ(used, 11u + 8u);
        EXPECT_EQ(ifd.entries[0].getString(), "Maker Name");
        EXPECT_EQ(ifd.entries[2].data.size(), 4u);
    }
    {
        SCOPED_TRACE("a source that ends inside a value gives a shorter value");
        TiffIfd ifd(TiffIfdType::MAIN_IMAGE, "IFD-0", LSB_FIRST, directory);
        // The rational lies at the end of the block, so dropping 3 bytes leaves 5 of its 8.
        const std::vector<uint8_t> cut(block.begin(), block.end() - 3);
        ifd.loadEntryData(std::make_shared<RangeDataSource>(cut), 0);
        EXPECT_EQ(ifd.entries[1].data.size(), 5u);
        std::optional<TiffRational> rational;
        ifd.entries[1].value(rational);
        EXPECT_EQ(rational, std::nullopt);
        // Discards the warning from the failed rational, because the next block compares the log
        // exactly.
        log.takeLines();
    }
    {
        SCOPED_TRACE("values beyond the budget are not loaded");
        TiffIfd ifd(TiffIfdType::MAIN_IMAGE, "IFD-0", LSB_FIRST, directory);
        // With a budget of 12 the text's 11 bytes fit, but the rational would bring the total to
        // 19. It stays empty and is not added to the returned sum.
        EXPECT_EQ(ifd.loadEntryData(std::make_shared<RangeDataSource>(block), 0, 12), 11u);
        EXPECT_TRUE(ifd.entries[1].data.empty());
        EXPECT_EQ(log.takeLines(),
                  std::vector{warning("TiffIfdEntry: values of IFD-0 exceed the size limit, not loaded")});
    }
    {
        SCOPED_TRACE("a DataSource reads the same and throws for values outside it");
        TiffIfd ifd(TiffIfdType::MAIN_IMAGE, "IFD-0", LSB_FIRST, directory);
        SpanDataSource whole(block);
        ifd.loadEntryData(whole, 0);
        EXPECT_EQ(ifd.entries[0].getString(), "Maker Name");
        // One byte short is enough to cut into the rational. The RangeDataSource above gave a
        // shorter value in that situation; this overload throws.
        SpanDataSource cut{std::span<const uint8_t>(block).first(block.size() - 1)};
        EXPECT_THROW(ifd.loadEntryData(cut, 0), DataSource::ReadError);
    }
}

TEST(TiffIfd, SerialisesLittleEndianWithValuesOnEvenOffsets) {
    TiffIfd ifd;
    ifd.byteOrder = LSB_FIRST;
    auto& text = ifd.createEntry(270, TiffDataFormat::ASCII);
    text.setString("hello");
    auto& rational = ifd.createEntry(33434, TiffDataFormat::RATIONAL);
    rational.count = 1;
    rational.dataSize = 8;
    rational.data = {1, 0, 0, 0, 200, 0, 0, 0};
    ifd.createEntry(274, TiffDataFormat::SHORT).setShort(6);
    ifd.findEntry(274)->count = 1;
    ifd.findEntry(274)->dataSize = 2;
    // Asking for a tag that already exists returns the existing entry and adds none. The bytes
    // expected below still show it as ASCII, so the format passed here has no effect.
    EXPECT_EQ(&ifd.createEntry(270, TiffDataFormat::SHORT), &ifd.entries[0]);

    std::vector<uint8_t> directory, values;
    // `next` goes in as the offset at which the values will be placed and comes out as the first
    // free offset after them. The text takes 100 to 104 and a zero byte fills 105, so the rational
    // starts at 106 and ends before 114.
    uint32_t next = 100;
    ifd.toBytes(directory, values, next);
    EXPECT_EQ(next, 114u);
    EXPECT_EQ(ifd.getSize(), directory.size());
    const std::vector<uint8_t> expected{
        3,    0,                                    // count
        0x0E, 0x01, 2, 0, 5, 0, 0, 0, 100, 0, 0, 0, // 270 ASCII 5 @100
        0x9A, 0x82, 5, 0, 1, 0, 0, 0, 106, 0, 0, 0, // 33434 RATIONAL 1 @106
        0x12, 0x01, 3, 0, 1, 0, 0, 0, 6,   0, 0, 0, // 274 SHORT 1 = 6
        0,    0,    0, 0,                           // no next directory
    };
    EXPECT_EQ(directory, expected);
    EXPECT_EQ(values, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 1, 0, 0, 0, 200, 0, 0, 0}));

    ifd.createEntry(270, TiffDataFormat::ASCII);
    // Pushing straight into `entries` bypasses `entryCount` and makes a second entry with tag 270.
    // removeEntry has to drop both and leave the count equal to the two entries that remain.
    ifd.entries.push_back(ifd.entries[0]);
    ifd.removeEntry(270);
    EXPECT_EQ(ifd.entryCount, 2);
    EXPECT_EQ(ifd.findEntry(270), nullptr);
    // 2 bytes of count, 2 entries of 12 bytes and 4 bytes for the next offset make 30.
    EXPECT_EQ(TiffIfd::calculateIfdSize(2), 30);
}

TEST(TiffIfd, BigEndianDirectoryConvertsToTheLittleEndianOne) {
    // The same directory in either byte order, with values both inside the entries and outside.
    // Each format has its own unit to swap: two SHORTs in one field turn round separately, a
    // rational as two 4-byte halves, the DOUBLE 1.5 as 8 bytes, and text and UNDEFINED bytes not
    // at all.
    const auto build = [](ByteOrder order) {
        TiffBuilder b(order);
        b.addIfd({b.shortEntry(274, 6),
                  {258, 3, 3, b.shorts({8, 8, 8})},
                  {259, 3, 2, b.shorts({1, 2})},
                  b.longEntry(40962, 4000),
                  b.rational(33434, 1, 200),
                  {37380, 10, 1, b.rationals({{0xFFFFFFF9u, 10}})},
                  b.ascii(271, "Maker"),
                  {36864, 7, 4, {'0', '2', '3', '2'}},
                  {11, 12, 1,
                   order == LSB_FIRST ? std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}
                                      : std::vector<uint8_t>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}});
        return loadDirectory(b, order);
    };
    auto big = build(MSB_FIRST);
    const auto little = build(LSB_FIRST);
    big.convertToLittleEndian();
    EXPECT_EQ(big.byteOrder, LSB_FIRST);
    // The sizes must agree before the loop, which indexes both vectors with the same `i`.
    ASSERT_EQ(big.entries.size(), little.entries.size());
    for (size_t i = 0; i < big.entries.size(); ++i) {
        SCOPED_TRACE(big.entries[i].tag);
        EXPECT_EQ(big.entries[i], little.entries[i]);
    }
}

TEST(TiffIfd, FormatSizesAndShortEncoding) {
    EXPECT_EQ(getDataFormatSize(TiffDataFormat::RATIONAL), 8);
    EXPECT_EQ(getDataFormatSize(TiffDataFormat::DOUBLE), 8);
    // 0 and 13 lie just outside the formats 1 to 12 and must give no size rather than 0.
    EXPECT_EQ(getDataFormatSize(static_cast<TiffDataFormat>(0)), std::nullopt);
    EXPECT_EQ(getDataFormatSize(static_cast<TiffDataFormat>(13)), std::nullopt);
    EXPECT_EQ(tiff_encode_short(0x1234, MSB_FIRST), (std::array<uint8_t, 2>{0x12, 0x34}));
    EXPECT_EQ(tiff_encode_short(0x1234, LSB_FIRST), (std::array<uint8_t, 2>{0x34, 0x12}));
}

} // namespace
