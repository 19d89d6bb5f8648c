#include "foundation/RawBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace libkavro {

namespace {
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
    std::memcpy(storage_, first, n);
    length_ = n;
}

RawBuffer::RawBuffer(const RawBuffer& other) {
    _allocate(other.capacity_);
    if (other.length_ > 0) std::memcpy(storage_, other.storage_, other.length_);
    length_ = other.length_;
}

RawBuffer::RawBuffer(RawBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

RawBuffer& RawBuffer::operator=(RawBuffer other) noexcept {
    swap(*this, other);
    return *this;
}

RawBuffer::~RawBuffer() { std::free(storage_); }

void swap(RawBuffer& a, RawBuffer& b) noexcept {
    std::swap(a.storage_, b.storage_);
    std::swap(a.length_, b.length_);
    std::swap(a.capacity_, b.capacity_);
}

void RawBuffer::_allocate(uint64_t bytes) {
    if (bytes == 0) return;
    if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    storage_ = static_cast<uint8_t*>(std::malloc(bytes));
    if (storage_ == nullptr) throw std::bad_alloc();
    capacity_ = bytes;
}

void RawBuffer::_reserveFor(uint64_t n) {
    if (n <= capacity_) return;
    const uint64_t capacity = grownCapacity(n);
    if (capacity > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    auto* grown = static_cast<uint8_t*>(std::realloc(storage_, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    storage_ = grown;
    capacity_ = capacity;
}

void RawBuffer::resize(uint64_t n) {
    _reserveFor(n);
    length_ = n;
}

void RawBuffer::append(uint64_t n, const std::function<void(uint8_t*)>& filler) {
    if (!filler) throw std::bad_function_call();
    if (n > std::numeric_limits<uint64_t>::max() - length_) throw std::bad_alloc();
    const uint64_t start = length_;
    resize(length_ + n);
    filler(storage_ + start);
}

void RawBuffer::replace(uint64_t n, const std::function<void(uint8_t*)>& filler) {
    if (!filler) throw std::bad_function_call();
    if (n > std::numeric_limits<uint64_t>::max() - length_) throw std::bad_alloc();
    resize(length_ + n);
    filler(storage_);
}

void RawBuffer::reallocate() {
    if (capacity_ == 0) {
        std::free(storage_);
        storage_ = nullptr;
        return;
    }
    if (auto* moved = static_cast<uint8_t*>(std::realloc(storage_, capacity_))) storage_ = moved;
}

} // namespace libkavro
