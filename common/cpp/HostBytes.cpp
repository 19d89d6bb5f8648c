/*
 * Turns integers and doubles into little-endian bytes and back by shifting, so the result does not
 * depend on the machine's own byte order. Both typed reads go through readBytes, which checks the
 * bounds and moves the position; doubles travel as their 64-bit pattern.
 */
#include "HostBytes.h"

#include <array>
#include <bit>
#include <limits>
#include <stdexcept>

namespace {

// Needs at least sizeof(Unsigned) bytes and does not check; the callers pass exactly that many.
// Bytes 01 02 00 00 give 1 + (2 << 8) = 513.
template <typename Unsigned>
Unsigned _fromLittleEndian(std::span<const std::byte> bytes) {
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        // Widened before the shift: a byte promoted only to int could not be shifted by up to 56
        // bits.
        value |= static_cast<Unsigned>(std::to_integer<std::uint8_t>(bytes[i])) << (8 * i);
    }
    return value;
}

template <typename Unsigned>
void _appendLittleEndian(std::vector<std::byte>& out, Unsigned value) {
    std::array<std::byte, sizeof(Unsigned)> bytes;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
        bytes[i] = static_cast<std::byte>(value >> (8 * i));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

std::span<const std::byte> HostByteReader::readBytes(std::size_t n) {
    // Compared with what is left, not as _position + n, which could wrap for a huge n.
    if (n > remaining()) {
        throw HostStreamError();
    }
    auto bytes = _frame.subspan(_position, n);
    _position += n;
    return bytes;
}

std::int32_t HostByteReader::readInt32() {
    return static_cast<std::int32_t>(_fromLittleEndian<std::uint32_t>(readBytes(4)));
}

double HostByteReader::readDouble() { return std::bit_cast<double>(_fromLittleEndian<std::uint64_t>(readBytes(8))); }

void HostByteWriter::writeInt32(std::int32_t value) { _appendLittleEndian(_out, static_cast<std::uint32_t>(value)); }

void HostByteWriter::writeDouble(double value) { _appendLittleEndian(_out, std::bit_cast<std::uint64_t>(value)); }

void HostByteWriter::writeBytes(std::span<const std::byte> bytes) {
    _out.insert(_out.end(), bytes.begin(), bytes.end());
}

void HostByteWriter::writeCount(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("count too large for a host message");
    }
    writeInt32(static_cast<std::int32_t>(count));
}
