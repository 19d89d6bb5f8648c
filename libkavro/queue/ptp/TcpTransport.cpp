#include "queue/ptp/TcpTransport.h"

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace libkavro {

namespace {

// Waits until `fd` is ready for `events`: 1 when it is, 0 on time-out, -1 on an error.
int waitForSocket(int fd, short events, int64_t timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// How often a wait on the peer looks whether it has taken bytes: no event tells of an acknowledgement.
constexpr int64_t ProgressSliceMs = 50;

// Bytes sent on `fd` that the peer has not acknowledged yet; -1 with errno set on an error.
int64_t unacknowledged(int fd) {
    int count = 0;
    return ::ioctl(fd, TIOCOUTQ, &count) == 0 ? count : -1;
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether `address` is a numeric IPv6 address (false: IPv4); throws when it is neither.
bool parseAddress(const std::string& address, uint8_t (&bytes)[16]) {
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return false;
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return true;
    throw std::invalid_argument("not a numeric IPv4 or IPv6 address: \"" + address + "\"");
}

} // namespace

TcpTransport::TcpTransport(const std::string& address, uint16_t port)
    : _v6(parseAddress(address, _address)), _port(port) {}

TcpTransport::~TcpTransport() {
    if (_fd >= 0) ::close(_fd);
}

std::string TcpTransport::peer() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(_v6 ? AF_INET6 : AF_INET, _address, text, sizeof text);
    return _v6 ? fmt::format("[{}]:{}", text, _port) : fmt::format("{}:{}", text, _port);
}

bool TcpTransport::connect(int timeoutMs) {
    if (_fd >= 0) return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (_v6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, _address, sizeof address.sin6_addr);
        address.sin6_port = htons(_port);
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, _address, sizeof address.sin_addr);
        address.sin_port = htons(_port);
        length = sizeof address;
    }
    const int socket = ::socket(_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return false;
    bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    int cause = connected ? 0 : errno;
    if (cause == EINPROGRESS) {
        const int ready = waitForSocket(socket, POLLOUT, timeoutMs);
        int error = 0;
        socklen_t size = sizeof error;
        if (ready == 0) {
            cause = ETIMEDOUT;
        } else if (ready < 0) {
            cause = errno;
        } else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            cause = errno;
        } else {
            cause = error;
            connected = error == 0;
        }
    }
    // Blocking from here on: the time-outs of receive come from poll.
    if (connected && ::fcntl(socket, F_SETFL, 0) != 0) {
        connected = false;
        cause = errno;
    }
    if (!connected) {
        ::close(socket);
        errno = cause; // the cause, not what the close left
        return false;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    _fd = socket;
    return true;
}

void TcpTransport::close() {
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

// A camera that stops reading must not hold the sender for ever, and one that reads slowly must not be given up on:
// a full socket is waited on in slices, and the time-out counts from the peer's last progress (bytes written, or
// bytes it acknowledged).
int64_t TcpTransport::send(const uint8_t* data, uint32_t length) {
    uint32_t done = 0;
    auto progressAt = std::chrono::steady_clock::now();
    int64_t untaken = -1; // at the last look; -1 before one, and once more bytes went out
    while (done < length) {
        const ssize_t count = ::send(_fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            done += static_cast<uint32_t>(count);
            progressAt = std::chrono::steady_clock::now();
            untaken = -1;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t timeout = _receiveTimeoutMs;
            const int64_t waited = millisecondsSince(progressAt);
            if (timeout < 0 || waited < timeout) {
                const int64_t slice = timeout < 0 ? ProgressSliceMs : std::min(ProgressSliceMs, timeout - waited);
                const int ready = waitForSocket(_fd, POLLOUT, slice);
                if (ready < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
                const int64_t now = unacknowledged(_fd);
                if (now >= 0 && untaken >= 0 && now < untaken) progressAt = std::chrono::steady_clock::now();
                untaken = now;
                continue;
            }
            errno = EAGAIN;
        }
        if (done > 0) return done;
        return count < 0 && errno == EPIPE ? 0 : -1;
    }
    return done;
}

// A reply that has come, or a peer that has gone, ends the wait: the receive that follows tells which.
int64_t TcpTransport::untakenBytes(int64_t waitMs) {
    const int64_t before = unacknowledged(_fd);
    if (before <= 0) return before;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int64_t waited = millisecondsSince(start);
        if (waited >= waitMs) return before;
        pollfd entry{_fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(ProgressSliceMs, waitMs - waited)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) return 0;
        const int64_t now = unacknowledged(_fd);
        if (now != before) return now;
    }
}

int64_t TcpTransport::receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) {
    uint32_t done = 0;
    while (done < length) {
        const int64_t count = receiveSome(buffer + done, length - done);
        if (count <= 0) return done > 0 ? static_cast<int64_t>(done) : count;
        if (recorder) recorder->write(reinterpret_cast<const char*>(buffer + done), count);
        done += static_cast<uint32_t>(count);
    }
    return done;
}

// The read comes first: a poll only when there is nothing to read yet.
int64_t TcpTransport::receiveSome(uint8_t* buffer, uint32_t capacity) {
    for (;;) {
        const ssize_t count = ::recv(_fd, buffer, capacity, MSG_DONTWAIT);
        if (count >= 0) return count; // 0: the peer closed (or `close` shut the socket down)
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int ready = waitForSocket(_fd, POLLIN, _receiveTimeoutMs);
        if (ready == 0) errno = EAGAIN;
        if (ready <= 0) return -1;
    }
}

uint16_t TcpTransport::localPort() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (_fd < 0 || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

TcpTransportFactory::TcpTransportFactory(std::string address, uint16_t port)
    : _address(std::move(address)), _port(port) {
    uint8_t bytes[16];
    parseAddress(_address, bytes);
}

std::shared_ptr<Transport> TcpTransportFactory::create(const std::string&, int) {
    return std::make_shared<TcpTransport>(_address, _port);
}

} // namespace libkavro
