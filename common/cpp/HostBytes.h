#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

// Raised when bytes from the host cannot be read as host message elements: they end too early,
// or a length, count or nesting depth makes no sense. what() is "Stream Error". The frame that
// raised it is to be dropped whole; the reader holds no state that outlives the frame.
class HostStreamError : public std::runtime_error {
public:
    HostStreamError() : std::runtime_error("Stream Error") {}
};

// Reads little-endian values from one complete frame held in memory. It never reads past the
// frame's end: a read that asks for more bytes than are left throws HostStreamError and leaves
// the position unchanged. The frame's bytes must outlive the reader and every span it returns.
class HostByteReader {
public:
    explicit HostByteReader(std::span<const std::byte> frame) : _frame(frame) {}

    std::int32_t readInt32();
    double readDouble();
    // The next n bytes, in place.
    std::span<const std::byte> readBytes(std::size_t n);

    std::size_t position() const { return _position; }
    std::size_t remaining() const { return _frame.size() - _position; }

private:
    std::span<const std::byte> _frame;
    std::size_t _position = 0;
};

// Appends little-endian values to a byte buffer that the caller owns (so that a frame header can
// be written around the body). Writes never fail short of memory.
class HostByteWriter {
public:
    explicit HostByteWriter(std::vector<std::byte>& out) : _out(out) {}

    void writeInt32(std::int32_t value);
    void writeDouble(double value);
    // A byte or entry count as int32; throws std::length_error for one that does not fit rather
    // than writing a wrong count.
    void writeCount(std::size_t count);
    void writeBytes(std::span<const std::byte> bytes);

private:
    std::vector<std::byte>& _out;
};
