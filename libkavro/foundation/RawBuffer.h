#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace libkavro {

// An owned, growable byte buffer that payload builders fill through a callback.
//
// - Storage comes from the C allocator and is released exactly once, by the buffer that owns it;
//   copies own their own storage, a moved-from buffer is empty.
// - Growth allocates the needed length times 1.1 (truncated), so tiny buffers get no spare room.
//   Storage never shrinks except through `reallocate`.
// - Allocation failure throws std::bad_alloc and leaves the buffer as it was.
class RawBuffer {
public:
    explicit RawBuffer(uint64_t capacity = 0);
    RawBuffer(uint8_t* first, uint8_t* last);
    RawBuffer(const uint8_t* first, const uint8_t* last);
    RawBuffer(const RawBuffer& other);
    RawBuffer(RawBuffer&& other) noexcept;
    RawBuffer& operator=(RawBuffer other) noexcept;
    virtual ~RawBuffer();

    // Sets the length to `n`, growing the storage first when needed; added bytes are unspecified.
    void resize(uint64_t n);
    // Grows the length by `n` and lets `filler` write the new bytes, given a pointer to the first.
    // An empty filler throws std::bad_function_call before anything changes.
    void append(uint64_t n, const std::function<void(uint8_t*)>& filler);
    // As `append`, but `filler` receives the start of the storage and writes from the beginning.
    void replace(uint64_t n, const std::function<void(uint8_t*)>& filler);
    // Shrinks or grows the storage to exactly the capacity; keeps the old storage when that fails.
    void reallocate();

    std::span<uint8_t> span() { return {_storage, static_cast<std::size_t>(_length)}; }
    std::span<const uint8_t> constSpan() const { return {_storage, static_cast<std::size_t>(_length)}; }
    bool empty() const { return _length == 0; }

    uint8_t* storage() const { return _storage; }
    uint64_t length() const { return _length; }
    uint64_t capacity() const { return _capacity; }

    friend void swap(RawBuffer& a, RawBuffer& b) noexcept;

private:
    void _reserveFor(uint64_t n);
    void _allocate(uint64_t bytes);

    uint8_t* _storage = nullptr;
    uint64_t _length = 0;
    uint64_t _capacity = 0;
};

} // namespace libkavro
