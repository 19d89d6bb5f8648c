/*
 * Wraps the system's socket and eventfd calls behind owned descriptors. A listener is polled and
 * then asked for connections, which come back as blocking sockets whose reads and writes loop
 * until they are done, retrying when a signal interrupts them. Failures while moving data are told
 * by the return value, whereas listenOnLoopback and the Wakeup constructor throw. The shutdown
 * call ends a blocked read or write from another thread, and a Wakeup ends a wait in poll.
 */
#include "simcam/TcpSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace simcam {

namespace {

// The most slices one system call takes (well below any system's IOV_MAX).
constexpr size_t MaxGatheredSlices = 128;

} // namespace

TcpSocket::~TcpSocket() {
    if (_fd >= 0) ::close(_fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this test, moving a socket onto itself would close the descriptor it goes on to
    // keep.
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

TcpSocket TcpSocket::listenOnLoopback(uint16_t port) {
    // The descriptor has an owner from the start, so the throws below do not leak it.
    TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    // A camera started again at once finds its port still held by the last run's closing connections.
    const int on = 1;
    ::setsockopt(socket._fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
    }
    if (::listen(socket._fd, 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    return socket;
}

// Tells the port the system picked when the listener was made with port 0. The result 0 means that
// the query failed.
uint16_t TcpSocket::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

TcpSocket TcpSocket::accept() const {
    for (;;) {
        // On Linux the new socket does not inherit the listener's non-blocking mode, so it blocks
        // as readExactly and writeAll expect.
        const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Small writes go out at once instead of waiting for earlier data to be acknowledged.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return TcpSocket(fd);
        }
        // ECONNABORTED means a client gave up before it was accepted, so the next one is tried.
        // EAGAIN, when none waits, ends here with an invalid socket.
        if (errno != EINTR && errno != ECONNABORTED) return TcpSocket();
    }
}

std::optional<size_t> TcpSocket::readAvailable(uint8_t* buffer, size_t length) const {
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the socket itself blocking for
        // the other reads. The length must not be 0, since the result 0 would then look like a
        // closed peer.
        const ssize_t count = ::recv(_fd, buffer, length, MSG_DONTWAIT);
        if (count >= 0) return static_cast<size_t>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) return 0;
    }
}

bool TcpSocket::readExactly(uint8_t* buffer, size_t length) const {
    for (size_t done = 0; done < length;) {
        const ssize_t count = ::recv(_fd, buffer + done, length - done, 0);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

size_t TcpSocket::readSome(uint8_t* buffer, size_t length) const {
    for (;;) {
        const ssize_t count = ::recv(_fd, buffer, length, 0);
        if (count >= 0) return static_cast<size_t>(count);
        if (errno != EINTR) return 0;
    }
}

bool TcpSocket::writeAll(const uint8_t* data, size_t length) const {
    for (size_t done = 0; done < length;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t count = ::send(_fd, data + done, length - done, MSG_NOSIGNAL);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool TcpSocket::writeAll(std::span<const std::span<const uint8_t>> slices) const {
    std::array<iovec, MaxGatheredSlices> vectors{};
    while (!slices.empty()) {
        size_t used = 0;
        // iovec has only a non-const pointer, hence the cast; sendmsg just reads the bytes.
        for (; used < vectors.size() && used < slices.size(); ++used)
            vectors[used] = {const_cast<uint8_t*>(slices[used].data()), slices[used].size()};
        // The batch is taken off the list now and sent completely below before the next one is
        // built: 300 slices go as 128, 128 and 44.
        slices = slices.subspan(used);
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = used;
        while (message.msg_iovlen > 0) {
            const ssize_t count = ::sendmsg(_fd, &message, MSG_NOSIGNAL);
            if (count <= 0) {
                if (count < 0 && errno == EINTR) continue;
                return false;
            }
            // Past what went: drop the slices sent whole, shorten the one sent in part.
            for (auto done = static_cast<size_t>(count); message.msg_iovlen > 0;) {
                // With slices of 10 and 20 bytes and 15 sent, the first step of 10 drops the first
                // slice, and the second step of 5 leaves 15 bytes of the other for the next call.
                const size_t step = std::min(done, message.msg_iov->iov_len);
                message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + step;
                message.msg_iov->iov_len -= step;
                done -= step;
                if (message.msg_iov->iov_len > 0) break;
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return true;
}

void TcpSocket::shutdown() const {
    // The descriptor stays open, so its number cannot be reused under a thread still blocked on
    // it; closing is left to the destructor.
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

Wakeup::Wakeup() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { ::close(_fd); }

void Wakeup::raise() const {
    // The write adds 1 to the eventfd's counter, and poll reports it readable while the counter is
    // above zero.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_fd, &one, sizeof one); // full only when already raised
}

void Wakeup::clear() const {
    uint64_t count = 0;
    // One read takes the whole counter and sets it to zero, so several raises before it are
    // cleared together and wake the waiter once.
    [[maybe_unused]] const ssize_t read = ::read(_fd, &count, sizeof count); // EAGAIN when not raised
}

} // namespace simcam
