#include "foundation/IPPTDateTimeConverter.h"

#include <cstdio>
#include <ctime>

namespace libkavro {

namespace {
int64_t wholeSecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}
} // namespace

bool IPPTDateTimeConverter::checkTimeZoneOffset(const TimeZoneOffset& offset) const {
    // Only the sign is judged: a field too wide for its two digits empties the text, not the payload.
    return offset.hours >= 0 && offset.minutes >= 0;
}

bool IPPTDateTimeConverter::checkDateTimeData(const DateTimeData& data) const {
    return wholeSecondsSinceEpoch(data.dateTime) >= 0 && checkTimeZoneOffset(data.timeZoneOffset);
}

std::string IPPTDateTimeConverter::stringFromDateTime(const DateTimeData& data) const {
    // A negative field would render as a second sign ("+-500").
    if (!checkTimeZoneOffset(data.timeZoneOffset)) return {};
    const auto seconds = static_cast<std::time_t>(wholeSecondsSinceEpoch(data.dateTime));
    std::tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) return {};
    char date[16];
    if (std::strftime(date, sizeof date, "%Y%m%dT%H%M%S", &fields) != 15) return {};
    char offset[6];
    const int length = std::snprintf(offset, sizeof offset, "%s%02d%02d", data.timeZoneOffset.negative ? "-" : "+",
                                     data.timeZoneOffset.hours, data.timeZoneOffset.minutes);
    if (length != 5) return {};
    return std::string(date) + offset;
}

std::vector<uint8_t> IPPTDateTimeConverter::utf16LEBytesFromString(const std::string& text) const {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(text.size())};
    for (const char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    appendNullTerminator(bytes);
    return bytes;
}

void IPPTDateTimeConverter::appendNullTerminator(std::vector<uint8_t>& bytes) const {
    bytes.insert(bytes.end(), {0, 0});
}

void IPPTDateTimeConverter::applyDaylightSaving(std::vector<uint8_t>& bytes, bool daylightSaving) const {
    bytes.push_back(daylightSaving ? 1 : 0);
}

std::vector<uint8_t> IPPTDateTimeConverter::bytesFromDateTime(const DateTimeData& data) const {
    if (!checkDateTimeData(data)) return {};
    // A text that cannot be made still frames as an empty PTP string (00 00 00); the media service refuses that.
    std::vector<uint8_t> bytes = utf16LEBytesFromString(stringFromDateTime(data));
    applyDaylightSaving(bytes, data.daylightSaving);
    return bytes;
}

} // namespace libkavro
