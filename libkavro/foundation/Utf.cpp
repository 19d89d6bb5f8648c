/*
 * Converts between UTF-8 and UTF-16 by way of single code points. Towards UTF-16, each sequence is
 * decoded and fully checked before its units are appended. Towards UTF-8, both public functions
 * share one loop and differ only in whether an unpaired surrogate throws or is replaced.
 */
#include "foundation/Utf.h"

#include <cstdint>
#include <stdexcept>

namespace libkavro {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Expects a code point up to 0x10FFFF that is no surrogate; `convert` ensures this. The lead byte
// carries the length and top bits, each later byte six more: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string convert(std::u16string_view units, bool lenient) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (isHighSurrogate(c) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // Each half carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            // Skips the low half, which would otherwise be taken for an unpaired surrogate on the
            // next pass.
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            if (!lenient) throw std::range_error("invalid UTF-16: unpaired surrogate");
            c = replacementCharacter;
        }
        appendUtf8(out, c);
    }
    return out;
}

} // namespace

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        std::size_t length;
        char32_t c;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, c = lead & 0x07;
        } else {
            throw std::range_error("invalid UTF-8: bad lead byte");
        }
        // Must come before the loop below, which reads up to `length` bytes from `i` without
        // checking the end.
        if (text.size() - i < length) throw std::range_error("invalid UTF-8: truncated sequence");
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) throw std::range_error("invalid UTF-8: bad continuation byte");
            c = (c << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the least code point that needs that many bytes. E0 80 80
        // decodes to 0, below 0x800, and is refused.
        constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length]) throw std::range_error("invalid UTF-8: overlong sequence");
        // The lead byte alone does not rule these out: F4 90 80 80 decodes to 0x110000 and ED A0
        // 80 to 0xD800.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw std::range_error("invalid UTF-8: bad code point");
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // The reverse of the pairing in `convert`: 0x1F600 leaves 0xF600, whose upper ten bits
            // give D83D and lower ten DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        i += length;
    }
    return out;
}

std::string toUtf8(std::u16string_view units) { return convert(units, false); }

std::string toUtf8Lenient(std::u16string_view units) { return convert(units, true); }

} // namespace libkavro
