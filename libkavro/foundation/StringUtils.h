#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libkavro {

// `text` without leading and trailing characters of `characters`.
std::string trim(const std::string& text, const std::string& characters);
// `text` without trailing characters of `characters`.
std::string rtrim(const std::string& text, const std::string& characters);
// `text` without trailing blanks and zero bytes (fixed-width fields); other white space stays.
std::string rtrim(const std::string& text);

// Byte by byte through the C library's tolower/toupper (only A to Z change in the "C" locale).
std::string toLowercase(std::string text);
std::string toUppercase(std::string text);

// The leading base-10 number of `text` (trailing characters ignored); empty when there is none or it
// does not fit 64 bits.
std::optional<int64_t> stringToInt(std::string text);

// `text` with every occurrence of each of `characters` removed.
std::string stripCharsFromString(std::string text, const char* characters);
std::string stripCharsFromString(std::string text, const std::string& characters);

// Leading zeros of every number dropped ("02.01.005" gives "2.1.5"); a number's last digit stays.
std::string prettyPrintFirmwareVersion(std::string text);

// "numerator/denominator" as a truncated percentage; -1 when the denominator is 0 or missing, or the
// numerator is not a number. Not clamped.
int32_t convertRationalStringToPercent(const std::string& text);

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hexadecimal).
std::string urlEncode(const std::string& text);

// The MD5 digest of the bytes of `text` as 32 lower-case hexadecimal digits.
std::string calcMD5(std::string_view text);

// Two lower-case hexadecimal digits per byte, no separators.
std::string uint8vectorToHex(const std::vector<uint8_t>& bytes);
std::string uint8spanToHex(std::span<const uint8_t> bytes);
std::string uint8arrToHex(const uint8_t* first, const uint8_t* last);

// Lower-case hexadecimal without prefix or padding ("2001" for 0x2001, "0" for zero).
std::string to_hex_string(unsigned long long value);

// `prefix` + " (" + strerror(errno) + ")"; `prefix` + "no message set" when errno is ENOMSG.
std::string getErrnoString(const std::string& prefix);

} // namespace libkavro
