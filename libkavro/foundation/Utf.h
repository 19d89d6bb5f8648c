#pragma once

#include <string>
#include <string_view>

namespace libkavro {

// Conversions between the library's UTF-8 text and the UTF-16 of the wire, independent of the
// process locale.

// Throws std::range_error for text that is not valid UTF-8 (bad or overlong sequences, encoded
// surrogates, code points past U+10FFFF).
std::u16string toUtf16(std::string_view text);
// Throws std::range_error for an unpaired surrogate.
std::string toUtf8(std::u16string_view units);
// As `utf16ToUtf8`, but an unpaired surrogate becomes U+FFFD: for display texts where one bad unit
// must not cost the rest.
std::string toUtf8Lenient(std::u16string_view units);

} // namespace libkavro
