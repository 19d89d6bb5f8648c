#pragma once

#include "foundation/IPPTByteCursor.h"
#include "foundation/RawDataReader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libkavro {

// The PTP string: a count byte N (UTF-16 units including the terminating zero unit; 0 for the empty
// string), then N little-endian units. Text inside the library is UTF-8; UTF-16 exists only on
// the wire. Invalid UTF-8 given to a writer and unpaired surrogates met by a reader throw
// std::range_error.

// Appends `text` as a PTP string (the empty text as the single byte 00). Text of 255 UTF-8 bytes or
// more throws INVALID_PARAMETER "Cannot serialize IPPT string - it is too long" and appends nothing.
IPPTOutput serializeIPPT(std::string_view text, IPPTOutput out);

// `text` as a PTP string whose terminator is always written (the empty text gives 01 00 00). More
// than 254 UTF-16 units throw INVALID_PARAMETER "Cannot serialize IPPT string - it is too long", a
// zero character INVALID_PARAMETER "Cannot serialize IPPT string - it holds a zero character".
std::vector<uint8_t> stringToPTPString(const std::string& text);

// The text of the PTP string at `cursor`, which then stands right after the string's N units (the
// text ends early at a zero unit among them). A string running past `end` throws DATA_INVALID.
std::string parseIPPTString(const uint8_t*& cursor, const uint8_t* end);

// The text of the PTP string at the reader's cursor, which then stands right after the string's N units (the text
// ends early at a zero unit among them). A string running past the reader's end throws DataSource::ReadError, one
// holding an unpaired surrogate std::range_error; either leaves the cursor where it was.
std::string readIPPTString(RawDataReader& reader);

// The UTF-8 text of the UTF-16LE units from `units` up to, not including, the first zero unit. No
// zero unit before `end` throws DATA_INVALID.
std::string utf16ToUtf8(const uint8_t* units, const uint8_t* end);

namespace detail {
// Reads one PTP string at the cursor.
std::string readIPPTString(IPPTByteCursor& cursor);
} // namespace detail

} // namespace libkavro
