#pragma once

#include <bit>
#include <cstdint>

namespace libkavro {

// How multi-byte values are laid out: PTP data is little-endian, MP4 and QuickTime big-endian, TIFF
// as its header says. Decoders test only for LSB_FIRST; any other value decodes big-endian. The fixed underlying
// type makes such other values (a header's order byte taken as it stands) defined.
enum ByteOrder : uint8_t {
    MSB_FIRST = 0,
    LSB_FIRST = 1,
};

// Decoders of one value at `bytes`. They check no bounds (the caller holds the bytes) and need no
// alignment.
namespace detail {
template <typename T>
constexpr T decodeUnsigned(const uint8_t* bytes, ByteOrder order) {
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        const unsigned shift = order == LSB_FIRST ? 8 * i : 8 * (sizeof(T) - 1 - i);
        value |= static_cast<T>(static_cast<T>(bytes[i]) << shift);
    }
    return value;
}
} // namespace detail

inline uint64_t get_ulonglong(const uint8_t* bytes, ByteOrder order) {
    return detail::decodeUnsigned<uint64_t>(bytes, order);
}
inline uint32_t get_long(const uint8_t* bytes, ByteOrder order) {
    return detail::decodeUnsigned<uint32_t>(bytes, order);
}
inline int32_t get_slong(const uint8_t* bytes, ByteOrder order) { return static_cast<int32_t>(get_long(bytes, order)); }
inline uint16_t get_short(const uint8_t* bytes, ByteOrder order) {
    return detail::decodeUnsigned<uint16_t>(bytes, order);
}
inline int16_t get_sshort(const uint8_t* bytes, ByteOrder order) {
    return static_cast<int16_t>(get_short(bytes, order));
}
inline char16_t get_char16(const uint8_t* bytes, ByteOrder order) {
    return static_cast<char16_t>(get_short(bytes, order));
}
inline float get_float(const uint8_t* bytes, ByteOrder order) { return std::bit_cast<float>(get_long(bytes, order)); }
inline double get_double(const uint8_t* bytes, ByteOrder order) {
    return std::bit_cast<double>(get_ulonglong(bytes, order));
}
inline double get_fixed_point_16_16(const uint8_t* bytes, ByteOrder order) {
    return static_cast<double>(get_slong(bytes, order)) / 65536.0;
}

} // namespace libkavro
