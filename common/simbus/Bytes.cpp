/*
 * Turns numbers, arrays and text into little-endian bytes and back. The writer appends to a
 * growing buffer, and the reader moves a position through its data, checking what remains before
 * it takes anything. Fixed-width values on both sides go through the two uint methods, so the byte
 * order is decided there. Text is UTF-8 in memory and counted UTF-16 units in the bytes.
 */
#include "simbus/Bytes.h"

#include <string>

namespace simcam {

namespace {

// UTF-8 to UTF-16 units; an invalid sequence becomes U+FFFD so a test's odd text never stops the camera.
std::u16string toUtf16(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<uint8_t>(utf8[i]);
        // The lead byte's high bits tell how many continuation bytes follow; 9 marks a byte that
        // cannot begin a sequence.
        const size_t extra = lead < 0x80           ? 0
                             : (lead >> 5) == 0x6  ? 1
                             : (lead >> 4) == 0xE  ? 2
                             : (lead >> 3) == 0x1E ? 3
                                                   : 9;
        // A sequence needs extra + 1 bytes, so extra must stay below what is left; otherwise one
        // replacement is written and decoding resumes at the next byte.
        if (extra == 9 || extra >= utf8.size() - i) {
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
        uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        bool valid = true;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(utf8[i + k]);
            valid = valid && (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        i += extra + 1;
        if (!valid || code > 0x10FFFF) {
            out.push_back(u'\xFFFD');
        } else if (code >= 0x10000) {
            // Codes beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits give D83D and whose lower ten give DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

ByteWriter& ByteWriter::u8(uint8_t value) { return uint(value, 1); }
ByteWriter& ByteWriter::u16(uint16_t value) { return uint(value, 2); }
ByteWriter& ByteWriter::u32(uint32_t value) { return uint(value, 4); }
ByteWriter& ByteWriter::u64(uint64_t value) { return uint(value, 8); }

// Lowest byte first: 0x1234 with width 2 is stored as 34 12.
ByteWriter& ByteWriter::uint(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) _data.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::bytes(std::span<const uint8_t> data) {
    _data.insert(_data.end(), data.begin(), data.end());
    return *this;
}

ByteWriter& ByteWriter::u16Array(std::span<const uint16_t> values) {
    u32(static_cast<uint32_t>(values.size()));
    for (auto value : values) u16(value);
    return *this;
}

ByteWriter& ByteWriter::u32Array(std::span<const uint32_t> values) {
    u32(static_cast<uint32_t>(values.size()));
    for (auto value : values) u32(value);
    return *this;
}

// The leading count is in units and includes the terminator, so "Hi" becomes 03 48 00 69 00 00 00.
// Text is cut to 254 units because 254 and the terminator just fit the one-byte count. Empty text
// is a single zero byte, with no terminator.
ByteWriter& ByteWriter::string(const std::string& utf8) {
    std::u16string units = toUtf16(utf8);
    if (units.size() > 254) units.resize(254);
    if (units.empty()) return u8(0);
    u8(static_cast<uint8_t>(units.size() + 1));
    for (auto unit : units) u16(unit);
    return u16(0);
}

// Runs before the position moves, so a read that fails here consumes nothing.
void ByteReader::_require(size_t count) const {
    if (count > remaining()) {
        throw DecodeError("need " + std::to_string(count) + " bytes at offset " + std::to_string(_position) +
                          ", only " + std::to_string(remaining()) + " left");
    }
}

uint64_t ByteReader::uint(size_t width) {
    _require(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(_data[_position + i]) << (8 * i);
    _position += width;
    return value;
}

uint8_t ByteReader::u8() { return static_cast<uint8_t>(uint(1)); }
uint16_t ByteReader::u16() { return static_cast<uint16_t>(uint(2)); }
uint32_t ByteReader::u32() { return static_cast<uint32_t>(uint(4)); }
uint64_t ByteReader::u64() { return uint(8); }

// Returns a view into the reader's data, not a copy, so it is valid only as long as that data.
std::span<const uint8_t> ByteReader::bytes(size_t count) {
    _require(count);
    auto out = _data.subspan(_position, count);
    _position += count;
    return out;
}

std::vector<uint32_t> ByteReader::u32Array() {
    const size_t start = _position;
    const uint32_t count = u32();
    // Checked before the vector is allocated, so a corrupt count cannot demand a huge one;
    // dividing avoids the overflow that count * 4 could have. The position goes back to the count,
    // so a failed call leaves the reader where it was.
    if (count > remaining() / 4) {
        _position = start;
        throw DecodeError("array of " + std::to_string(count) + " elements does not fit at offset " +
                          std::to_string(start));
    }
    std::vector<uint32_t> values(count);
    for (auto& value : values) value = u32();
    return values;
}

std::string ByteReader::string() {
    const size_t start = _position;
    const uint8_t count = u8();
    if (count == 0) return {};
    // The whole counted length is checked up front, so the unit reads below cannot run out of data
    // halfway through the text.
    if (size_t{count} * 2 > remaining()) {
        _position = start;
        throw DecodeError("string of " + std::to_string(count) + " units does not fit at offset " +
                          std::to_string(start));
    }
    std::string out;
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t unit = u16();
        if (unit == 0) {
            // With a count of 5 and the terminator at index 2, two units remain and 4 bytes are
            // skipped, leaving the position just after the field.
            _position += size_t{2} * (count - i - 1u); // the terminator ends the text; skip what the count still covers
            break;
        }
        // A high surrogate takes the next unit too, but only within the count, so it never reads
        // into the following field. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
            const uint32_t low = u16();
            ++i;
            unit = (low >= 0xDC00 && low < 0xE000) ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
        }
        appendUtf8(out, unit);
    }
    return out;
}

} // namespace simcam
