#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace simcam {

// Thrown for bytes that do not hold what their reader expects; the message says what and where.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends PTP's little-endian values to a byte vector: integers, arrays (a 32-bit count, then the elements)
// and strings (a one-byte count of UTF-16 units including the terminator, then the units).
class ByteWriter {
public:
    ByteWriter& u8(uint8_t value);
    ByteWriter& u16(uint16_t value);
    ByteWriter& u32(uint32_t value);
    ByteWriter& u64(uint64_t value);
    // The low `width` bytes of `value` (width 1, 2, 4 or 8).
    ByteWriter& uint(uint64_t value, size_t width);
    ByteWriter& bytes(std::span<const uint8_t> data);
    ByteWriter& u16Array(std::span<const uint16_t> values);
    ByteWriter& u32Array(std::span<const uint32_t> values);
    // UTF-8 text as a PTP string; longer texts are cut to the 254 units the one-byte count allows.
    ByteWriter& string(const std::string& utf8);

    const std::vector<uint8_t>& data() const { return _data; }
    std::vector<uint8_t> take() { return std::move(_data); }

private:
    std::vector<uint8_t> _data;
};

// Reads PTP's little-endian values from a span and never past its end: a read that does not fit throws
// DecodeError and leaves the position where it was.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data) : _data(data) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    uint64_t uint(size_t width);
    std::span<const uint8_t> bytes(size_t count);
    std::vector<uint32_t> u32Array();
    std::string string();

    size_t position() const { return _position; }
    size_t remaining() const { return _data.size() - _position; }

private:
    void _require(size_t count) const;

    std::span<const uint8_t> _data;
    size_t _position = 0;
};

// Little-endian helpers for fixed places in a buffer that the caller has sized.
inline void storeLE32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void storeLE16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

} // namespace simcam
