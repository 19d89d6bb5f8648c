#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace libkavro {

// Where the vendor-PTP writers append: a growing byte vector.
using IPPTOutput = std::back_insert_iterator<std::vector<uint8_t>>;

// Failures of the vendor-PTP codec: reading throws LibkavroException DATA_INVALID, writing
// INVALID_PARAMETER, each with `message` as its text.
[[noreturn]] void throwIPPTReadError(const char* message);
[[noreturn]] void throwIPPTWriteError(const char* message);

inline constexpr const char* IPPTInsufficientBytes = "Cannot parse IPPT data: insufficient bytes";

// The one reader of camera bytes: a position inside [first, last) that never moves past `last`. A
// request for more bytes than remain fails and leaves the position unchanged: the failure hook, when
// one is given, is called with the failure's text and may throw an exception of its own; otherwise
// (or when it returns) the cursor throws DATA_INVALID.
class IPPTByteCursor {
public:
    using FailureHook = std::function<void(const char* message)>;

    IPPTByteCursor(const uint8_t* first, const uint8_t* last, FailureHook onFailure = {})
        : _position(first), _end(last), _onFailure(std::move(onFailure)) {}

    std::size_t remaining() const { return static_cast<std::size_t>(_end - _position); }
    const uint8_t* position() const { return _position; }
    const uint8_t* end() const { return _end; }

    // The next `n` bytes, which the cursor then moves past; fails with `failure` when fewer remain.
    const uint8_t* take(std::size_t n, const char* failure = IPPTInsufficientBytes) {
        if (n > remaining()) fail(failure);
        const uint8_t* bytes = _position;
        _position += n;
        return bytes;
    }

    // Moves to `next`, a position that a reader over [position(), end()) returned.
    void advanceTo(const uint8_t* next) {
        if (next < _position || next > _end) fail(IPPTInsufficientBytes);
        _position = next;
    }

    // Fails a read of these bytes with `message`, through the hook as described above.
    [[noreturn]] void fail(const char* message) const;

private:
    const uint8_t* _position;
    const uint8_t* _end;
    FailureHook _onFailure;
};

} // namespace libkavro
