#include "platform/PtpDataPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

constexpr uintptr_t HugePageSize = uintptr_t{2} << 20;

// Huge pages for the whole 2 MiB pages inside the buffer: one fault per 2 MiB instead of one per 4 KiB. A kernel
// that refuses leaves the small pages, which serve as well, only slower.
void askForHugePages(const std::vector<uint8_t>& bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t first = (begin + HugePageSize - 1) & ~(HugePageSize - 1);
    const uintptr_t last = (begin + bytes.capacity()) & ~(HugePageSize - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

PtpDataPool::Buffer::~Buffer() { _giveBack(); }

PtpDataPool::Buffer& PtpDataPool::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        _giveBack();
        _pool = std::move(other._pool);
        _bytes = std::move(other._bytes);
        other._pool.reset();
        other._bytes = {};
    }
    return *this;
}

std::vector<uint8_t> PtpDataPool::Buffer::release() && {
    _pool.reset();
    return std::move(_bytes);
}

void PtpDataPool::Buffer::_giveBack() {
    if (const auto pool = _pool.lock()) pool->_giveBack(std::move(_bytes));
    _pool.reset();
    _bytes = {};
}

PtpDataPool::Buffer PtpDataPool::take(std::optional<uint64_t> announced) {
    const uint64_t wanted = std::min(announced.value_or(0), _reservationLimit);
    if (announced && *announced < MinPooledSize) return Buffer({}, _fresh(wanted));
    if (announced) {
        std::lock_guard lock(_mutex);
        // The smallest idle buffer that holds it whole; `_idle` is kept in order of capacity.
        const auto fits =
            std::find_if(_idle.begin(), _idle.end(), [wanted](const auto& idle) { return idle.capacity() >= wanted; });
        if (!_drained && fits != _idle.end()) {
            std::vector<uint8_t> bytes = std::move(*fits);
            _idle.erase(fits);
            bytes.clear();
            return Buffer(weak_from_this(), std::move(bytes));
        }
    }
    return Buffer(weak_from_this(), _fresh(wanted));
}

std::vector<uint8_t> PtpDataPool::_fresh(uint64_t wanted) const {
    std::vector<uint8_t> bytes;
    try {
        bytes.reserve(static_cast<size_t>(wanted));
    } catch (const std::bad_alloc&) {
        return bytes; // grown as the bytes arrive, as without an announced length
    }
    if (wanted >= MinPooledSize) askForHugePages(bytes);
    return bytes;
}

std::shared_ptr<const std::vector<uint8_t>> PtpDataPool::share(Buffer buffer) {
    auto holder = std::make_shared<Buffer>(std::move(buffer));
    const std::vector<uint8_t>* bytes = &holder->bytes();
    return {std::move(holder), bytes};
}

void PtpDataPool::_giveBack(std::vector<uint8_t> bytes) {
    if (bytes.capacity() < MinPooledSize) return;
    std::vector<std::vector<uint8_t>> dropped; // freed after the lock
    std::lock_guard lock(_mutex);
    if (_drained) {
        dropped.push_back(std::move(bytes));
        return;
    }
    if (bytes.size() >= MinPooledSize) {
        _recent.push_back(bytes.size());
        if (_recent.size() > RecentObjects) _recent.pop_front();
    }
    const uint64_t largest = _recent.empty() ? 0 : *std::max_element(_recent.begin(), _recent.end());
    _idle.push_back(std::move(bytes));
    std::sort(_idle.begin(), _idle.end(), [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    while (!_idle.empty() && (_idle.back().capacity() > largest || _idle.size() > MaxIdle)) {
        // Too large for what the camera sends now goes first, then the smallest: a large buffer is the costly one
        // to warm again.
        auto gone = _idle.back().capacity() > largest ? _idle.end() - 1 : _idle.begin();
        dropped.push_back(std::move(*gone));
        _idle.erase(gone);
    }
}

void PtpDataPool::drain() {
    std::vector<std::vector<uint8_t>> dropped;
    std::lock_guard lock(_mutex);
    _drained = true;
    dropped.swap(_idle);
}

size_t PtpDataPool::idleCount() const {
    std::lock_guard lock(_mutex);
    return _idle.size();
}

std::vector<size_t> PtpDataPool::idleCapacities() const {
    std::lock_guard lock(_mutex);
    std::vector<size_t> capacities;
    for (const auto& idle : _idle) capacities.push_back(idle.capacity());
    return capacities;
}
