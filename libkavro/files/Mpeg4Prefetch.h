#pragma once

#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace libkavro::mpeg4 {

// The parser's warnings, from each of its files.
inline void warn(const std::string& message) { LogStream::warn(DefaultLogTag) << message; }

// The fixed part of a box, read from the file in one call and decoded from memory: reading field by field
// would cost the file a seek and a read for every field.
//
// Holds up to `n` bytes at `reader`'s cursor (fewer where the data ends first), and moves that cursor past
// them. `fields()` reads them in the reader's byte order and fails, like any reader, past their end; its
// `hasBytesAvailable` answers as the outer reader would have for those `n` bytes.
class Prefetched {
public:
    Prefetched(RawDataReader& reader, uint64_t n)
        : _bytes(std::min(n, reader.cursor < reader.totalBytes() ? reader.totalBytes() - reader.cursor : 0)),
          _fieldReader(_bytes, reader.order) {
        if (!_bytes.empty()) reader.copyTo(_bytes.data(), _bytes.size());
    }
    Prefetched(const Prefetched&) = delete;
    Prefetched& operator=(const Prefetched&) = delete;

    RawDataReader& fields() { return _fieldReader; }

private:
    std::vector<uint8_t> _bytes; // before `_fieldReader`, which reads them
    RawDataReader _fieldReader;
};

} // namespace libkavro::mpeg4
