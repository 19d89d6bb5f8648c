/*
 * Turns UTF-8 text into PTP strings and back. The writers convert non-empty text to UTF-16 and lay
 * the units out through appendUnits behind a count byte. The readers differ in how they learn
 * where their input ends, and share unitsUntilZero to cut the text at a zero unit;
 * detail::readIPPTString, which parseIPPTString wraps, needs it only for text that is not plain
 * ASCII.
 */
#include "foundation/IPPTString.h"

#include "foundation/Utf.h"

#include <stdexcept>

namespace libkavro {

namespace {
constexpr const char* stringTooLong = "Cannot serialize IPPT string - it is too long";
constexpr const char* stringWithZero = "Cannot serialize IPPT string - it holds a zero character";
constexpr const char* insufficientCharacters = "Cannot parse IPPT string: insufficient bytes for characters";

void appendUnits(std::vector<uint8_t>& out, std::u16string_view units) {
    for (const char16_t unit : units) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
}

// Units from `bytes` up to the first zero unit or `count` units, whichever comes first.
std::u16string unitsUntilZero(const uint8_t* bytes, std::size_t count) {
    std::u16string units;
    units.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Put together from single bytes, so neither the host's byte order nor the alignment of
        // `bytes` matters: 41 01 gives 0x0141.
        const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}
} // namespace

IPPTOutput serializeIPPT(std::string_view text, IPPTOutput out) {
    // The limit is on UTF-8 bytes, which are never fewer than the UTF-16 units they turn into, so
    // the count below is at most 254 + 1 and fits its byte. It is stricter than the one in
    // stringToPTPString: 100 characters of three bytes each are refused here and accepted there.
    if (text.size() >= 255) throwIPPTWriteError(stringTooLong);
    if (text.empty()) {
        *out++ = 0;
        return out;
    }
    // The string is built in full before `out` is written, so a throw on invalid UTF-8 leaves no
    // partial string behind. "AB" becomes 03 41 00 42 00 00 00.
    const std::u16string units = toUtf16(text);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(units.size() + 1)};
    appendUnits(bytes, units);
    bytes.insert(bytes.end(), {0, 0});
    for (const uint8_t byte : bytes) *out++ = byte;
    return out;
}

std::vector<uint8_t> stringToPTPString(const std::string& text) {
    // A zero unit inside would end the text there: the camera would keep only what comes before it.
    if (text.find('\0') != std::string::npos) throwIPPTWriteError(stringWithZero);
    std::u16string units = toUtf16(text);
    units.push_back(0);
    // The count byte holds at most 255 units, the terminator included.
    if (units.size() > 255) throwIPPTWriteError(stringTooLong);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(units.size())};
    appendUnits(bytes, units);
    return bytes;
}

std::string detail::readIPPTString(IPPTByteCursor& cursor) {
    const std::size_t count = *cursor.take(1);
    const uint8_t* units = cursor.take(2 * count, insufficientCharacters);
    // File names and dates are ASCII: copied straight, without the round through UTF-16 (two texts per object of a
    // catalogue listing).
    std::size_t length = 0;
    for (; length < count && (units[2 * length] != 0 || units[2 * length + 1] != 0); ++length) {
        // Both bytes are tested because a low byte alone can pass for ASCII: 0x0141 has the low
        // byte 41. The first unit outside ASCII restarts the conversion from the beginning of the
        // string.
        if (units[2 * length + 1] != 0 || units[2 * length] >= 0x80) return toUtf8(unitsUntilZero(units, count));
    }
    std::string ascii(length, '\0');
    for (std::size_t i = 0; i < length; ++i) ascii[i] = static_cast<char>(units[2 * i]);
    return ascii;
}

std::string parseIPPTString(const uint8_t*& cursor, const uint8_t* end) {
    IPPTByteCursor reader(cursor, end);
    std::string text = detail::readIPPTString(reader);
    // Reached only after a successful read, so a throw leaves the caller's pointer unmoved.
    cursor = reader.position();
    return text;
}

std::string readIPPTString(RawDataReader& reader) {
    const uint64_t start = reader.cursor;
    const std::size_t count = reader.getUint8();
    if (!reader.hasBytesAvailable(2 * count)) {
        reader.goTo(start);
        throw DataSource::ReadError(insufficientCharacters);
    }
    const std::string units = reader.getString(2 * count);
    try {
        return toUtf8(unitsUntilZero(reinterpret_cast<const uint8_t*>(units.data()), count));
    } catch (const std::range_error&) {
        reader.goTo(start);
        throw;
    }
}

std::string utf16ToUtf8(const uint8_t* units, const uint8_t* end) {
    const std::size_t available = static_cast<std::size_t>(end - units) / 2;
    const std::u16string text = unitsUntilZero(units, available);
    // Taking every unit means that none was zero, which also covers an empty range. The division
    // drops an odd last byte: 41 00 42 is one unit without a terminator and throws, while 41 00 00
    // 00 gives "A".
    if (text.size() == available) throwIPPTReadError(insufficientCharacters);
    return toUtf8(text);
}

} // namespace libkavro
