#include "queue/ptp/PtpIpReceiveBuffer.h"

#include <cerrno>
#include <cstring>

namespace libkavro {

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
    if (!_bytes) _bytes = std::make_unique_for_overwrite<uint8_t[]>(Capacity);
    const int64_t count = transport.receiveSome(_bytes.get() + _end, static_cast<uint32_t>(room()));
    if (count > static_cast<int64_t>(room())) { // a transport that claims more than it was given room for
        errno = EOVERFLOW;
        return -1;
    }
    if (count > 0) _end += static_cast<size_t>(count);
    return count;
}

} // namespace libkavro
