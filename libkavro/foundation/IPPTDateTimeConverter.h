#pragma once

#include "foundation/DateTimeData.h"

#include <cstdint>
#include <string>
#include <vector>

namespace libkavro {

// Builds the payload of the vendor set-date-time operation: the count of the date-time text's
// characters (terminator not counted), the characters as UTF-16LE, 00 00, and a daylight-saving
// byte. The text is the UTC date and time as "%Y%m%dT%H%M%S" followed by the offset as sign, hours
// and minutes; the offset is appended as given and does not shift the clock fields.
//
// Stateless; any thread may use it. Bad data never throws: the answer is then empty.
class IPPTDateTimeConverter {
public:
    virtual ~IPPTDateTimeConverter() = default;

    // Empty when the time lies before 1970 (whole seconds, toward zero) or an offset field is negative.
    // A text that cannot be made (a year past 9999, an offset field of 100 or more) gives the four bytes
    // 00 00 00 and the daylight-saving byte: callers that must not set the clock to nothing check the count.
    std::vector<uint8_t> bytesFromDateTime(const DateTimeData& data) const;
    // The 20-character text, e.g. "20240131T225959+0100"; empty when it cannot be made (a year past
    // 9999, an offset field of 100 or more, or a negative one, which would render a second sign). Fields
    // below 100 are not range-tested: 0 h 75 min renders "+0075".
    std::string stringFromDateTime(const DateTimeData& data) const;
    // Count byte (the text's length), then each byte of the ASCII text followed by 00, then 00 00.
    std::vector<uint8_t> utf16LEBytesFromString(const std::string& text) const;
    void appendNullTerminator(std::vector<uint8_t>& bytes) const;
    void applyDaylightSaving(std::vector<uint8_t>& bytes, bool daylightSaving) const;
    bool checkDateTimeData(const DateTimeData& data) const;
    // Both fields 0 or more.
    bool checkTimeZoneOffset(const TimeZoneOffset& offset) const;
};

} // namespace libkavro
