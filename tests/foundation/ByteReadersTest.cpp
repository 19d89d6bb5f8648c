/*
 * Checks the layers that turn raw bytes into values: decoding functions for a given byte order, a
 * growable buffer, a reader that moves a cursor over memory or a file, and the file source. The
 * reader decodes at its cursor and advances by what it consumed; a read that does not fit throws
 * ReadError and leaves the cursor where it was, so a caller can go on with a smaller one. The
 * buffer tests pin down how capacity follows length and who holds the storage after a copy or a
 * move.
 */
#include "foundation/ByteOrder.h"
#include "foundation/RawBuffer.h"
#include "foundation/RawDataReader.h"

#include "support/ByteText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace libkavro;
using kavro_test::hexBytes;

namespace {

TEST(ByteOrder, Decoders) {
    const auto b = hexBytes("12 34 56 78 9a bc de f0");
    // A value that is neither of the two named orders; get_short treats it as MSB_FIRST.
    const auto other = static_cast<ByteOrder>(2);
    EXPECT_EQ(get_short(b.data(), LSB_FIRST), 0x3412);
    EXPECT_EQ(get_short(b.data(), MSB_FIRST), 0x1234);
    EXPECT_EQ(get_short(b.data(), other), 0x1234);
    EXPECT_EQ(get_long(b.data() + 1, LSB_FIRST), 0x9a785634u); // unaligned
    EXPECT_EQ(get_ulonglong(b.data(), MSB_FIRST), 0x123456789abcdef0u);
    // 0xdef0 is above 0x7fff, so the signed decoder has to return a negative number, -8464.
    EXPECT_EQ(get_sshort(b.data() + 6, MSB_FIRST), int16_t(0xdef0));
    EXPECT_EQ(get_slong(b.data() + 4, LSB_FIRST), int32_t(0xf0debc9a));
    EXPECT_EQ(get_char16(b.data(), LSB_FIRST), u'\x3412');

    EXPECT_EQ(get_float(hexBytes("3f c0 00 00").data(), MSB_FIRST), 1.5f);
    EXPECT_EQ(get_double(hexBytes("00 00 00 00 00 00 f8 bf").data(), LSB_FIRST), -1.5);
    // The 32 bits are a signed count of 1/65536: 0x00018000 is 98304, which gives 1.5, and
    // 0xffff0000 is -65536, which gives -1.
    EXPECT_EQ(get_fixed_point_16_16(hexBytes("00 01 80 00").data(), MSB_FIRST), 1.5);
    EXPECT_EQ(get_fixed_point_16_16(hexBytes("ff ff 00 00").data(), MSB_FIRST), -1.0);
}

// Captures the bytes by value, so the filler stays valid after the argument is gone. It copies all
// of them whatever room it is given, so the caller must ask the buffer for at least as many bytes.
std::function<void(uint8_t*)> fill(std::vector<uint8_t> bytes) {
    return [bytes](uint8_t* out) { std::memcpy(out, bytes.data(), bytes.size()); };
}

std::vector<uint8_t> contents(const RawBuffer& buffer) {
    return {buffer.constSpan().begin(), buffer.constSpan().end()};
}

// When the buffer must grow, the new capacity is the length needed plus a tenth, rounded down: 6
// stays 6, 11 becomes 12 and 100 becomes 110. It follows from the needed length, not from the old
// capacity.
TEST(RawBuffer, GrowsByATenthTruncated) {
    RawBuffer buffer(4);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 4u);
    buffer.append(2, fill({1, 2}));
    EXPECT_EQ(buffer.length(), 2u);
    EXPECT_EQ(buffer.capacity(), 4u);
    buffer.append(4, fill({3, 4, 5, 6}));
    EXPECT_EQ(buffer.capacity(), 6u);
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    buffer.replace(1, fill({9})); // grows by one, writes from the start
    EXPECT_EQ(buffer.length(), 7u);
    EXPECT_EQ(contents(buffer)[0], 9);
    buffer.resize(100);
    EXPECT_EQ(buffer.capacity(), 110u);
    // Shrinking changes the length alone; the capacity stays, and reallocate must then keep the 3
    // bytes still in use.
    buffer.resize(3);
    EXPECT_EQ(buffer.capacity(), 110u);
    buffer.reallocate();
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{9, 2, 3}));

    RawBuffer ten(10);
    ten.resize(11);
    EXPECT_EQ(ten.capacity(), 12u);

    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const RawBuffer copied(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(copied.capacity(), 11u);
    EXPECT_EQ(contents(copied), bytes);
    // An empty range allocates nothing, so `storage` is null.
    const RawBuffer none(bytes.data(), bytes.data());
    EXPECT_EQ(none.storage(), nullptr);
    EXPECT_EQ(none.capacity(), 0u);
}

TEST(RawBuffer, CopiesOwnTheirStorageAndMovesHandItOver) {
    const std::vector<uint8_t> bytes{1, 2, 3};
    RawBuffer original(bytes.data(), bytes.data() + bytes.size());
    RawBuffer copy = original;
    copy.span()[0] = 7;
    EXPECT_NE(copy.storage(), original.storage());
    EXPECT_EQ(contents(original), bytes);

    // A buffer that was moved from is not merely unspecified: the test requires it to be empty
    // with null storage.
    std::optional<RawBuffer> handedOn = std::move(copy);
    EXPECT_EQ(copy.storage(), nullptr);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(contents(*handedOn), (std::vector<uint8_t>{7, 2, 3}));

    // The copy leaves `handedOn` with storage of its own, which the next line then moves over a
    // buffer that already holds data.
    original = *handedOn;
    original = std::move(*handedOn);
    EXPECT_EQ(contents(original), (std::vector<uint8_t>{7, 2, 3}));
}

// A null filler becomes an empty std::function, which throws when called. The length must still be
// 0 afterwards, so a new length may not remain if the filler fails.
TEST(RawBuffer, EmptyFillerChangesNothing) {
    RawBuffer buffer(2);
    EXPECT_THROW(buffer.append(2, nullptr), std::bad_function_call);
    EXPECT_THROW(buffer.replace(2, nullptr), std::bad_function_call);
    EXPECT_EQ(buffer.length(), 0u);
}

TEST(RawDataReader, Getters) {
    const auto bytes = hexBytes("01 80 ff fe ff ff ff 00 01 80 00 3f c0 00 00 00 00 00 00 00 00 f8 3f 01 80");
    RawDataReader reader(bytes, MSB_FIRST);
    EXPECT_EQ(reader.getUint8(), 0x01);
    int8_t signedByte;
    reader.get(signedByte);
    EXPECT_EQ(signedByte, -128);
    EXPECT_EQ(reader.getInt16(), -2);
    std::optional<int32_t> optional;
    reader.get(optional);
    // The four bytes ff ff ff 00 are read as signed; the subtraction is done in 64 bits and gives
    // -256.
    EXPECT_EQ(optional, 0xffffff00 - 0x100000000);
    // Steps back one byte, from 8 to 7, so that the last 00 of the integer also begins 00 01 80
    // 00, the fixed-point 1.5.
    reader.goTo(7);
    EXPECT_EQ(reader.getFixedPoint16_16(), 1.5);
    float single;
    reader.get(single);
    EXPECT_EQ(single, 1.5f);
    // `order` may change between reads, here because the double is stored with its lowest byte
    // first.
    reader.order = LSB_FIRST;
    double dbl;
    reader.get(dbl);
    EXPECT_EQ(dbl, 1.5);
    reader.order = MSB_FIRST;
    // 0x0180 is 384, and 384 / 256 = 1.5.
    EXPECT_EQ(reader.getFixedPoint8_8(), 1.5);
    EXPECT_EQ(reader.cursor, bytes.size());
    EXPECT_EQ(reader.totalBytes(), bytes.size());
}

TEST(RawDataReader, Texts) {
    std::vector<uint8_t> field = hexBytes("04 61 76 63 31");
    field.resize(32);
    RawDataReader pascal(field, MSB_FIRST);
    EXPECT_EQ(pascal.getPascalString(32), "avc1");
    // The length byte says 4, yet the cursor passes the whole 32-byte field, so the next read
    // starts behind the padding.
    EXPECT_EQ(pascal.cursor, 32u);

    struct Case {
        std::string hex;
        ByteOrder order;
        // The size of the whole field, count byte included.
        uint8_t field;
        std::string text;
    };
    // The leading byte counts 16-bit units, not characters: the surrogate pair has a count of 2
    // and yields one character. In the first case the count of 3 includes a zero unit, which is
    // left out of the text. In the last, 5 bytes follow the count, so two whole units are read and
    // the odd byte is dropped.
    const std::vector<Case> utf16{
        {"03 41 00 42 00 00 00 ee ee", LSB_FIRST, 9, "AB"},
        {"03 00 41 00 42 00 00", MSB_FIRST, 7, "AB"},
        {"02 3d d8 00 de", LSB_FIRST, 5, "\xF0\x9F\x98\x80"}, // a surrogate pair, combined
        {"02 00 d8 41 00", LSB_FIRST, 5,
         "\xEF\xBF\xBD"
         "A"},                                                    // an unpaired one
        {"02 e9 00 ac 20", LSB_FIRST, 5, "\xC3\xA9\xE2\x82\xAC"}, // whatever the process locale
        {"ff 41 00 42 00", LSB_FIRST, 5, "AB"},                   // count cut to the field
        {"03 41 00 42 00 43", LSB_FIRST, 6, "AB"},
    };
    for (const auto& c : utf16) {
        SCOPED_TRACE(c.hex);
        const auto bytes = hexBytes(c.hex);
        RawDataReader reader(bytes, c.order);
        EXPECT_EQ(reader.getPascalUtf16String(c.field), c.text);
        EXPECT_EQ(reader.cursor, c.field);
    }

    // The count says 9, but a field of 4 bytes has room for 3 after the count byte.
    const auto overlong = hexBytes("09 61 62 63");
    RawDataReader clamped(overlong, MSB_FIRST);
    EXPECT_EQ(clamped.getPascalString(4), "abc");

    // The explicit length keeps the embedded zeros, at which a plain literal would end. getTrimmed
    // strips the mixed run of blanks and zeros, while getString returns all 10 bytes.
    const std::string padded("Name  \0\0 \0", 10);
    RawDataReader trimmed(std::span(reinterpret_cast<const uint8_t*>(padded.data()), padded.size()), LSB_FIRST);
    std::string text;
    trimmed.getTrimmed(text, 10);
    EXPECT_EQ(text, "Name");
    trimmed.goTo(0);
    EXPECT_EQ(trimmed.getString(10), padded);
}

TEST(RawDataReader, Positioning) {
    const std::vector<uint8_t> bytes(8, 0);
    RawDataReader reader(bytes, LSB_FIRST);
    EXPECT_TRUE(reader.hasBytesAvailable(8));
    reader.getUint16();
    reader.skip(-1);
    EXPECT_EQ(reader.cursor, 1u);
    EXPECT_FALSE(reader.hasBytesAvailable(8));
    EXPECT_FALSE(reader.hasBytesAvailable(UINT64_MAX)); // no wrap of cursor + n
    EXPECT_THROW(reader.skip(-2), DataSource::ReadError);
    // INT64_MIN has no positive counterpart in 64 bits, so negating it to compare with the cursor
    // would overflow.
    EXPECT_THROW(reader.skip(INT64_MIN), DataSource::ReadError);
    EXPECT_EQ(reader.cursor, 1u);
    // goTo accepts any position; it is the next read or skip that throws. Adding 2 here would wrap
    // round to 0, which must not pass for a valid place.
    reader.goTo(UINT64_MAX - 1);
    EXPECT_THROW(reader.skip(2), DataSource::ReadError);
    EXPECT_THROW(reader.getUint8(), DataSource::ReadError);
    EXPECT_FALSE(reader.hasBytesAvailable(1));
}

// Every getter at every position of a short buffer either reads inside it or throws ReadError and
// leaves the cursor; ASan checks that nothing is read past the end.
TEST(RawDataReader, ReadsNeverPassTheEnd) {
    const std::vector<std::function<void(RawDataReader&)>> getters{
        [](RawDataReader& r) { r.getUint8(); },
        [](RawDataReader& r) { r.getUint16(); },
        [](RawDataReader& r) { r.getInt32(); },
        [](RawDataReader& r) { r.getUint64(); },
        [](RawDataReader& r) { r.getFixedPoint8_8(); },
        [](RawDataReader& r) {
            double d;
            r.get(d);
        },
        [](RawDataReader& r) { r.getString(5); },
        [](RawDataReader& r) { r.getPascalString(6); },
        [](RawDataReader& r) { r.getPascalUtf16String(7); },
        [](RawDataReader& r) {
            uint8_t out[9];
            r.copyTo(out, sizeof out);
        },
    };
    for (std::size_t size = 0; size <= 9; ++size) {
        // The value 5 also serves as the Pascal length: it exactly fills the field of 6, and in
        // the UTF-16 field of 7 it is cut to 3 units.
        const std::vector<uint8_t> bytes(size, 0x05);
        // Goes one position beyond the end, so that a cursor already outside the buffer is tried
        // as well.
        for (std::size_t start = 0; start <= size + 1; ++start) {
            for (std::size_t g = 0; g < getters.size(); ++g) {
                RawDataReader reader(bytes, LSB_FIRST);
                reader.goTo(start);
                try {
                    getters[g](reader);
                    EXPECT_LE(reader.cursor, size);
                } catch (const DataSource::ReadError&) {
                    EXPECT_EQ(reader.cursor, start);
                }
            }
        }
    }
}

TEST(FileDataSource, ReadsOnlyWhatIsAskedAndFailsCleanly) {
    kavro_test::TempDir dir;
    // The length is given because the data contains zeros. The literal is split because the
    // letters a to d are hex digits and would otherwise continue the \x2a escape.
    kavro_test::writeFile(dir / "data", std::string("\x00\x00\x00\x2a"
                                                    "abcd",
                                                    8));
    RawDataReader reader(dir / "data", MSB_FIRST);
    EXPECT_EQ(reader.totalBytes(), 8u);
    EXPECT_EQ(reader.getUint32(), 42u);
    try {
        // The cursor is at 4 and only 4 bytes remain. The getString below then succeeds because
        // the failed read did not move the cursor.
        reader.getUint64();
        ADD_FAILURE();
    } catch (const FileDataSource::ReadError& e) {
        EXPECT_STREQ(e.what(), "could not read 8 bytes at offset 4");
    }
    EXPECT_EQ(reader.getString(4), "abcd");

    try {
        RawDataReader missing(dir / "missing", LSB_FIRST);
        ADD_FAILURE();
    } catch (const FileDataSource::ReadError& e) {
        EXPECT_EQ(e.message, "could not open file \"" + (dir / "missing").string() + "\" - No such file or directory");
    }
}

TEST(FileDataSource, ReadsAcrossItsReadAheadWindowExactly) {
    // Larger than the read-ahead window, with reads inside it, straddling its edge, behind it and at the end.
    std::string content(200 * 1024 + 7, '\0');
    // i * 131 alone repeats every 256 bytes, so data from the wrong window could match. The
    // shifted term separates places 64 KiB apart: offset 0 holds 0x00 and offset 65536 holds 0x80.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    kavro_test::TempDir dir;
    kavro_test::writeFile(dir / "data", content);
    FileDataSource source(dir / "data");
    // One source serves the whole list, so the order matters: each read meets the state the one
    // before left. Reading 12 bytes at 65530 crosses 65536, the read at 3 then goes back, and the
    // last one asks for nothing.
    const std::vector<std::pair<uint64_t, uint64_t>> reads{{0, 4},
                                                           {10, 100},
                                                           {65530, 12},
                                                           {65536, 1},
                                                           {3, 2},
                                                           {70000, 140000 - 70000},
                                                           {100, 65536 * 2},
                                                           {content.size() - 1, 1},
                                                           {content.size() - 70000, 70000},
                                                           {0, content.size()},
                                                           {12345, 0}};
    for (const auto& [offset, length] : reads) {
        const uint8_t* bytes = source.data(offset, length);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), content.substr(offset, length))
            << "offset " << offset << ", length " << length;
    }
    // Ends one byte past the file and must throw; the read after it shows that the source remains
    // usable.
    EXPECT_THROW(source.data(content.size() - 3, 4), FileDataSource::ReadError);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(source.data(5, 3)), 3), content.substr(5, 3));
}

} // namespace
