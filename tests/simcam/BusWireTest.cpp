/*
 * Checks the byte format of the bus, encoder and reader, without a socket. A round trip encodes an
 * announcement and two records, joins them into one stream and reads it back through a
 * MemorySource in the order a RecordReader expects: the announcement first, then the records. The
 * other two tests feed the reader bytes that break one rule at a time and expect a BusError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simbus/Bytes.h"
#include "simbus/Wire.h"

using namespace simcam;
using namespace simcam::bus;

namespace {

// Writes the 8-byte header field by field, without encodeRecordHeader, so that pipes and kinds
// outside the enums and a length unlike the payload's can be produced.
std::vector<uint8_t> record(uint8_t pipe, uint8_t kind, uint16_t reserved, uint32_t length,
                            std::vector<uint8_t> payload = {}) {
    ByteWriter writer;
    writer.u8(pipe).u8(kind).u16(reserved).u32(length).bytes(payload);
    return writer.take();
}

TEST(BusWireTest, AnnouncementAndRecordsRoundTrip) {
    Announcement announcement{0x1A2B, 0x0042, "KAVRO TRODA7", 0x80123456, "/dev/bus/usb/001/004", DeviceKind::CAMERA,
                              true};
    std::vector<uint8_t> bytes = announcement.encode();
    const auto head = encodeRecordHeader(Pipe::BULK_IN, RecordKind::DATA, 3);
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), {7, 8, 9});
    const auto end = encodeRecordHeader(Pipe::BULK_IN, RecordKind::END, 0);
    bytes.insert(bytes.end(), end.begin(), end.end());

    MemorySource source(bytes);
    RecordReader reader(source);
    EXPECT_EQ(reader.readAnnouncement(), announcement);
    const auto data = reader.next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->pipe, Pipe::BULK_IN);
    EXPECT_EQ(data->kind, RecordKind::DATA);
    EXPECT_EQ(data->bytes, (std::vector<uint8_t>{7, 8, 9}));
    const auto last = reader.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, RecordKind::END);
    EXPECT_FALSE(reader.next()); // a clean end between records
}

TEST(BusWireTest, RecordsThatBreakTheFormatAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto truncated = record(2, 1, 0, 4, {1, 2});
    const std::vector<Case> cases = {
        {"pipe 0", record(0, 1, 0, 0)},
        {"pipe 4", record(4, 1, 0, 0)},
        {"kind 3", record(1, 3, 0, 0)},
        {"reserved bits", record(1, 1, 1, 0)},
        {"end carrying bytes", record(1, 2, 0, 1, {0})},
        {"above the record limit", record(2, 1, 0, MaxRecordPayload + 1)},
        {"length far beyond the bytes", record(2, 1, 0, 0xFFFFFFFF)},
        {"header cut", {2, 1, 0}},
        {"payload cut", truncated},
    };
    for (const auto& c : cases) {
        MemorySource source(c.bytes);
        RecordReader reader(source);
        // Running out of bytes inside a record throws; only at a record's edge does next() give an
        // empty result, as in the round trip above.
        EXPECT_THROW(reader.next(), BusError) << c.name;
    }
}

TEST(BusWireTest, AnnouncementsThatBreakTheFormatAreRefused) {
    const auto good = Announcement{1, 2, "name", 3, "path", DeviceKind::OTHER, false}.encode();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // With 17 bytes the cut falls between the two bytes of the first text's length, at offsets 16
    // and 17.
    for (size_t size : {size_t{1}, size_t{17}, good.size() - 1}) {
        cases.push_back({"cut", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(size))});
    }
    auto badMagic = good;
    badMagic[0] = 'X';
    cases.push_back({"magic", badMagic});
    auto badVersion = good;
    badVersion[4] = 2;
    cases.push_back({"version", badVersion});
    auto badKind = good;
    badKind[14] = 9;
    cases.push_back({"kind", badKind});
    auto badFlag = good;
    badFlag[15] = 2;
    cases.push_back({"PTP flag", badFlag});
    // Two bytes of 0xFF read as 65535 in either byte order, far more than the bytes that follow.
    auto longText = good;
    longText[16] = 0xFF;
    longText[17] = 0xFF;
    cases.push_back({"text length", longText});
    for (const auto& c : cases) {
        MemorySource source(c.bytes);
        RecordReader reader(source);
        EXPECT_THROW(reader.readAnnouncement(), BusError) << c.name;
    }
    // The encoder keeps the text limit too. The parentheses round the argument stop the macro from
    // splitting it at the commas inside the braces.
    EXPECT_THROW((Announcement{1, 2, std::string(MaxAnnouncedText + 1, 'x'), 3, "", DeviceKind::OTHER, false}.encode()),
                 BusError);
}

} // namespace
