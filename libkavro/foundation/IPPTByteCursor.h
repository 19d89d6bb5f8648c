#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace libkavro {

// Where the vendor-PTP writers append: a growing byte vector.
using IPPTOutput = std::back_insert_iterator<std::vector<uint8_t>>;

// Failures of the vendor-PTP codec: reading throws LibkavroException DATA_INVALID, writing
// INVALID_PARAMETER, each with `message` as its text.
[[noreturn]] void throwIPPTReadError(const char* message);
[[noreturn]] void throwIPPTWriteError(const char* message);

inline constexpr const char* IPPTInsufficientBytes = "Cannot parse IPPT data: insufficient bytes";

// The one reader of camera bytes in the vendor-PTP codec: a position inside [first, last) that
// never moves past `last`. A request for more bytes than remain throws DATA_INVALID and leaves the
// position unchanged.
class IPPTByteCursor {
public:
    IPPTByteCursor(const uint8_t* first, const uint8_t* last) : _position(first), _end(last) {}

    std::size_t remaining() const { return static_cast<std::size_t>(_end - _position); }
    const uint8_t* position() const { return _position; }
    const uint8_t* end() const { return _end; }

    // The next `n` bytes, which the cursor then moves past; fails with `failure` when fewer remain.
    const uint8_t* take(std::size_t n, const char* failure = IPPTInsufficientBytes) {
        if (n > remaining()) throwIPPTReadError(failure);
        const uint8_t* bytes = _position;
        _position += n;
        return bytes;
    }

    // Moves to `next`, a position that a reader over [position(), end()) returned.
    void advanceTo(const uint8_t* next) {
        if (next < _position || next > _end) throwIPPTReadError(IPPTInsufficientBytes);
        _position = next;
    }

private:
    const uint8_t* _position;
    const uint8_t* _end;
};

} // namespace libkavro
