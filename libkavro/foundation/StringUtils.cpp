/*
 * Converts text and raw bytes into cleaned, parsed or encoded forms. The functions return new
 * values and leave the caller's text unchanged. The number parsers turn the standard library's
 * conversion exceptions into an empty optional or -1, so callers check the result instead of
 * catching. The byte-to-hexadecimal functions, the MD5 one included, all end in one shared
 * pointer-range routine.
 */
#include "foundation/StringUtils.h"

#include <fmt/format.h>
#include <md5.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <regex>
#include <stdexcept>

namespace libkavro {

std::string trim(const std::string& text, const std::string& characters) {
    if (characters.empty()) return text;
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) return {};
    // For "  ab " and a blank, `first` is 2 and the last kept index 3, so two characters are
    // taken.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string rtrim(const std::string& text, const std::string& characters) {
    const auto last = text.find_last_not_of(characters);
    return last == std::string::npos ? std::string{} : text.substr(0, last + 1);
}

// The explicit length 2 keeps the zero byte in the set; built from the literal alone, the string
// would end before it.
std::string rtrim(const std::string& text) { return rtrim(text, std::string(" \0", 2)); }

std::string toLowercase(std::string text) {
    // The cast to unsigned char matters: `std::tolower` is undefined for negative values other
    // than EOF, which bytes from 0x80 up become where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string toUppercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<int64_t> stringToInt(std::string text) {
    try {
        return std::stoll(text, nullptr, 10);
    } catch (const std::logic_error&) { // invalid_argument or out_of_range
        return std::nullopt;
    }
}

std::string stripCharsFromString(std::string text, const char* characters) {
    // The explicit std::string selects the other overload; passing the pointer on would call this
    // function again without end.
    return stripCharsFromString(std::move(text), std::string(characters));
}

std::string stripCharsFromString(std::string text, const std::string& characters) {
    std::erase_if(text, [&](char c) { return characters.find(c) != std::string::npos; });
    return text;
}

std::string prettyPrintFirmwareVersion(std::string text) {
    // The lookahead leaves at least one digit, so "00" becomes "0". The word boundary protects
    // inner zeros: "10" stays as it is.
    static const std::regex leadingZeros(R"(\b0+(?=\d))", std::regex::ECMAScript);
    return std::regex_replace(text, leadingZeros, "");
}

// "1/3" gives 33 and "3/2" gives 150. A second slash ends the denominator, so "1/2/3" is read as
// 1/2.
int32_t convertRationalStringToPercent(const std::string& text) {
    const auto slash = text.find('/');
    const std::string numeratorText = text.substr(0, slash);
    std::string denominatorText;
    if (slash != std::string::npos) {
        const auto next = text.find('/', slash + 1);
        denominatorText = text.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    }
    // `atoi` gives 0 for empty or non-numeric text, so a missing denominator and a literal 0 take
    // the same exit.
    const int denominator = std::atoi(denominatorText.c_str());
    if (denominator == 0) return -1;
    int numerator;
    try {
        numerator = std::stoi(numeratorText, nullptr, 10);
    } catch (const std::logic_error&) {
        return -1;
    }
    // 100.0 makes the product a double, so a large numerator cannot overflow int here.
    const double percent = numerator * 100.0 / denominator;
    // Converting a double outside the int32 range is undefined; such fractions saturate.
    if (percent >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (percent <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(percent);
}

std::string urlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The ranges are spelled out rather than taken from `isalnum`, whose answer depends on the
        // locale. A blank becomes "%20".
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

std::string calcMD5(std::string_view text) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    return uint8arrToHex(digest, digest + MD5_DIGEST_LENGTH);
}

std::string uint8arrToHex(const uint8_t* first, const uint8_t* last) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * static_cast<std::size_t>(last - first), '\0');
    // An empty range gives an empty string. The high half of each byte comes first: 0xA7 becomes
    // "a7".
    for (std::size_t i = 0; first + i != last; ++i) {
        out[2 * i] = digits[first[i] >> 4];
        out[2 * i + 1] = digits[first[i] & 0x0F];
    }
    return out;
}

std::string uint8vectorToHex(const std::vector<uint8_t>& bytes) {
    return uint8arrToHex(bytes.data(), bytes.data() + bytes.size());
}

std::string uint8spanToHex(std::span<const uint8_t> bytes) {
    return uint8arrToHex(bytes.data(), bytes.data() + bytes.size());
}

std::string to_hex_string(unsigned long long value) {
    // Without fmt's formatting machinery: a catalogue listing makes several per object (each object's id).
    char digits[16];
    // Sixteen digits hold any 64-bit value. `to_chars` writes no terminator, so the returned end
    // pointer sets the length.
    return std::string(digits, std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr);
}

std::string getErrnoString(const std::string& prefix) {
    // Saved first, because building the strings below may itself change errno.
    const int error = errno;
    if (error == ENOMSG) return prefix + "no message set";
    return prefix + " (" + std::strerror(error) + ")";
}

} // namespace libkavro
