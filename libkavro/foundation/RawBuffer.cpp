/*
 * Manages a byte block with malloc, realloc and free, tracking the bytes in use apart from the
 * bytes allocated. Growth goes through `_reserveFor`, which adds about a tenth of slack so that
 * repeated appends need fewer reallocations; shrinking changes the length alone. Bytes gained by
 * `resize` are uninitialised until something writes them, and growth may move the block, so
 * earlier pointers into it go stale.
 */
#include "foundation/RawBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace libkavro {

namespace {
// Truncates, so 100 gives 110 while 5 gives 5: no slack below 10, but never less than `needed`.
uint64_t grownCapacity(uint64_t needed) {
    const double grown = static_cast<double>(needed) * 1.1;
    // Beyond this the product no longer fits; such a size cannot be allocated anyway.
    if (grown >= 18446744073709551615.0) throw std::bad_alloc();
    return static_cast<uint64_t>(grown);
}
} // namespace

RawBuffer::RawBuffer(uint64_t capacity) { _allocate(capacity); }

RawBuffer::RawBuffer(uint8_t* first, uint8_t* last) : RawBuffer(static_cast<const uint8_t*>(first), last) {}

RawBuffer::RawBuffer(const uint8_t* first, const uint8_t* last) {
    const auto n = static_cast<uint64_t>(last - first);
    if (n == 0) return;
    _allocate(grownCapacity(n));
    std::memcpy(_storage, first, n);
    _length = n;
}

RawBuffer::RawBuffer(const RawBuffer& other) {
    _allocate(other._capacity);
    if (other._length > 0) std::memcpy(_storage, other._storage, other._length);
    _length = other._length;
}

RawBuffer::RawBuffer(RawBuffer&& other) noexcept
    : _storage(std::exchange(other._storage, nullptr)),
      _length(std::exchange(other._length, 0)),
      _capacity(std::exchange(other._capacity, 0)) {}

// The parameter is already a copy or a moved-in buffer, so a failed allocation leaves this one
// untouched, and the old block is freed with the parameter.
RawBuffer& RawBuffer::operator=(RawBuffer other) noexcept {
    swap(*this, other);
    return *this;
}

RawBuffer::~RawBuffer() { std::free(_storage); }

void swap(RawBuffer& a, RawBuffer& b) noexcept {
    std::swap(a._storage, b._storage);
    std::swap(a._length, b._length);
    std::swap(a._capacity, b._capacity);
}

void RawBuffer::_allocate(uint64_t bytes) {
    if (bytes == 0) return;
    if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    _storage = static_cast<uint8_t*>(std::malloc(bytes));
    if (_storage == nullptr) throw std::bad_alloc();
    _capacity = bytes;
}

void RawBuffer::_reserveFor(uint64_t n) {
    if (n <= _capacity) return;
    const uint64_t capacity = grownCapacity(n);
    if (capacity > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    auto* grown = static_cast<uint8_t*>(std::realloc(_storage, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    // Stored only after the null check: a failed realloc leaves the old block valid and still
    // owned here.
    _storage = grown;
    _capacity = capacity;
}

void RawBuffer::resize(uint64_t n) {
    _reserveFor(n);
    _length = n;
}

void RawBuffer::append(uint64_t n, const std::function<void(uint8_t*)>& filler) {
    if (!filler) throw std::bad_function_call();
    if (n > std::numeric_limits<uint64_t>::max() - _length) throw std::bad_alloc();
    // Kept as an offset, since `resize` may move the block: with 10 bytes in use and `n` 5, the
    // filler writes from offset 10.
    const uint64_t start = _length;
    resize(_length + n);
    filler(_storage + start);
}

void RawBuffer::replace(uint64_t n, const std::function<void(uint8_t*)>& filler) {
    if (!filler) throw std::bad_function_call();
    if (n > std::numeric_limits<uint64_t>::max() - _length) throw std::bad_alloc();
    resize(_length + n);
    filler(_storage);
}

void RawBuffer::reallocate() {
    if (_capacity == 0) {
        std::free(_storage);
        _storage = nullptr;
        return;
    }
    // Capacity and content stay the same; if realloc fails, the old block simply remains in use.
    if (auto* moved = static_cast<uint8_t*>(std::realloc(_storage, _capacity))) _storage = moved;
}

} // namespace libkavro
