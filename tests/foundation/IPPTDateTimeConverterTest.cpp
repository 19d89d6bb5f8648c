/*
 * Checks how a time point, a zone offset and a daylight-saving flag become a text and a byte
 * payload. The clock fields are compared with the output of the date command, the payload with
 * bytes spelt out by hand, and a table then relates payload, text and the validity check for
 * unusual data.
 */
#include "foundation/IPPTDateTimeConverter.h"

#include "support/ByteText.h"
#include "support/Shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace libkavro;
using namespace std::chrono;
using kavro_test::hexText;

namespace {

// The sign is a flag of its own, so hours and minutes are given as magnitudes; a negative number
// in either is refused data.
DateTimeData at(system_clock::duration sinceEpoch, int8_t hours = 0, int8_t minutes = 0, bool negative = false,
                bool daylightSaving = false) {
    return {system_clock::time_point(sinceEpoch), {hours, minutes, negative}, daylightSaving};
}

// Relies on the "-d @seconds" form of GNU date. The trailing newline must go, as callers append
// the offset to the result.
std::string dateJudge(int64_t seconds) {
    auto text = kavro_test::commandOutput("date -u -d @" + std::to_string(seconds) + " +%Y%m%dT%H%M%S");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(IPPTDateTimeConverter, ClockFieldsAreUtcAsDateRendersThem) {
    const IPPTDateTimeConverter converter;
    for (const int64_t seconds : {int64_t{0}, int64_t{951782400}, int64_t{1706741999}, int64_t{4102444799}}) {
        SCOPED_TRACE(seconds);
        // The offset is appended as given and never shifts the clock fields.
        EXPECT_EQ(converter.stringFromDateTime(at(std::chrono::seconds(seconds), 5, 30, true)),
                  dateJudge(seconds) + "-0530");
        // The 999 milliseconds are dropped, not rounded up to the next second.
        EXPECT_EQ(converter.stringFromDateTime(at(std::chrono::seconds(seconds) + milliseconds(999))),
                  dateJudge(seconds) + "+0000");
    }
}

TEST(IPPTDateTimeConverter, Payload) {
    const IPPTDateTimeConverter converter;
    // The count 0x14 is the 20 characters without the terminator. Two terminator bytes and the
    // daylight-saving byte follow, which gives 1 + 40 + 2 + 1 = 44 bytes.
    std::string expected = "14";
    for (const char c : std::string("20240131T225959+0100")) expected += fmt::format(" {:02x} 00", c);
    expected += " 00 00 00";
    EXPECT_EQ(hexText(converter.bytesFromDateTime(at(seconds(1706741999), 1, 0))), expected);
    EXPECT_EQ(converter.bytesFromDateTime(at(seconds(1706741999), 1, 0, false, true)).back(), 1);
    EXPECT_EQ(hexText(converter.utf16LEBytesFromString("AB")), "02 41 00 42 00 00 00");
}

// Refused data gives no payload; a text that cannot be made still frames as an empty string plus the
// daylight-saving byte; offset fields below 100 are rendered as given, not range-tested.
TEST(IPPTDateTimeConverter, RefusedUnrenderableAndUntestedData) {
    const IPPTDateTimeConverter converter;
    const auto full = [&](const DateTimeData& data) {
        return hexText(converter.utf16LEBytesFromString(converter.stringFromDateTime(data))) + " 00";
    };
    struct Case {
        DateTimeData data;
        std::string payload;
        std::string text;
    };
    // An empty payload marks refusal. One second before the epoch is refused yet still has a text,
    // while -500 ms is cut towards zero and gives the payload of second 0.
    const std::vector<Case> cases{
        {at(seconds(-1)), "", "19691231T235959+0000"},
        {at(seconds(100), 0, -30), "", ""},
        {at(seconds(100), -1, 0), "", ""},
        {at(seconds(100), 100, 0, false, true), "00 00 00 01", ""},
        {at(seconds(100), 0, 100), "00 00 00 00", ""},
        {at(seconds(100), 127, 127, true), "00 00 00 00", ""},
        {at(seconds(0), 0, 75), full(at(seconds(0), 0, 75)), "19700101T000000+0075"},
        {at(seconds(0), 99, 99, true), full(at(seconds(0), 99, 99, true)), "19700101T000000-9999"},
        {at(seconds(0), 0, 60), full(at(seconds(0), 0, 60)), "19700101T000000+0060"},
        {at(milliseconds(-500)), hexText(converter.bytesFromDateTime(at(seconds(0)))), "19700101T000000+0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexText(converter.bytesFromDateTime(c.data)), c.payload);
        EXPECT_EQ(converter.stringFromDateTime(c.data), c.text);
        EXPECT_EQ(converter.checkDateTimeData(c.data), !c.payload.empty());
    }
    EXPECT_EQ(converter.bytesFromDateTime(at(seconds(0), 0, 75)).size(), 44u);
    EXPECT_TRUE(converter.checkTimeZoneOffset({0, 0, true}));
    // 100 hours pass this check, so the empty text for that offset above comes from rendering, not
    // from refusal.
    EXPECT_TRUE(converter.checkTimeZoneOffset({100, 75, false}));
    EXPECT_FALSE(converter.checkTimeZoneOffset({0, -1, false}));
}

} // namespace
