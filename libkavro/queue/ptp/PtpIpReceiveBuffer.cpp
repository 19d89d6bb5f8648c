#include "queue/ptp/PtpIpReceiveBuffer.h"

#include "foundation/LibraryMutex.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace libkavro {

namespace {

// The buffers of channels that ended, kept for the next ones: a program that connects again, or a test or fuzzer that
// makes a connection per case, reuses them instead of mapping and unmapping a megabyte each time. At most
// `MostKept` wait here.
class SpareReceiveBuffers {
public:
    static constexpr size_t MostKept = 2;

    std::unique_ptr<uint8_t[]> take() {
        std::lock_guard lock(_mutex);
        if (_spare.empty()) return std::make_unique_for_overwrite<uint8_t[]>(PtpIpReceiveBuffer::Capacity);
        auto bytes = std::move(_spare.back());
        _spare.pop_back();
        return bytes;
    }
    void give(std::unique_ptr<uint8_t[]> bytes) {
        std::lock_guard lock(_mutex);
        if (_spare.size() < MostKept) _spare.push_back(std::move(bytes));
    }

private:
    LibraryMutex _mutex; // guards `_spare`; a leaf lock, held to move a pointer
    std::vector<std::unique_ptr<uint8_t[]>> _spare;
};

// Never destroyed: a connection may let its buffer go while the process ends.
SpareReceiveBuffers& spareReceiveBuffers() {
    static auto* const spares = new SpareReceiveBuffers;
    return *spares;
}

} // namespace

PtpIpReceiveBuffer::~PtpIpReceiveBuffer() {
    if (_bytes) spareReceiveBuffers().give(std::move(_bytes));
}

void PtpIpReceiveBuffer::bind(const std::shared_ptr<Transport>& transport) {
    // Compared by owner, not address: a new transport at a freed one's address is still another transport.
    if (!_transport.owner_before(transport) && !transport.owner_before(_transport)) return;
    _transport = transport;
    _begin = _end = 0;
}

void PtpIpReceiveBuffer::take(size_t count, std::ofstream* recorder) {
    if (recorder)
        recorder->write(reinterpret_cast<const char*>(_bytes.get() + _begin), static_cast<std::streamsize>(count));
    _begin += count;
}

void PtpIpReceiveBuffer::compact() {
    if (_begin == 0) return;
    const size_t unreadCount = _end - _begin;
    if (unreadCount > 0) std::memmove(_bytes.get(), _bytes.get() + _begin, unreadCount);
    _begin = 0;
    _end = unreadCount;
}

int64_t PtpIpReceiveBuffer::receive(Transport& transport) {
    if (!_bytes) _bytes = spareReceiveBuffers().take();
    const int64_t count = transport.receiveSome(_bytes.get() + _end, static_cast<uint32_t>(room()));
    if (count > static_cast<int64_t>(room())) { // a transport that claims more than it was given room for
        errno = EOVERFLOW;
        return -1;
    }
    if (count > 0) _end += static_cast<size_t>(count);
    return count;
}

} // namespace libkavro
