#include "simcam/TcpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace simcam {

TcpSocket::~TcpSocket() {
    if (_fd >= 0) ::close(_fd);
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

TcpSocket TcpSocket::listenOnLoopback() {
    TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1");
    }
    if (::listen(socket._fd, 4) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    return socket;
}

uint16_t TcpSocket::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

TcpSocket TcpSocket::accept() const {
    for (;;) {
        const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return TcpSocket(fd);
        }
        if (errno != EINTR && errno != ECONNABORTED) return TcpSocket();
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

bool TcpSocket::writeAll(const uint8_t* data, size_t length) const {
    for (size_t done = 0; done < length;) {
        const ssize_t count = ::send(_fd, data + done, length - done, MSG_NOSIGNAL);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void TcpSocket::shutdown() const {
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

} // namespace simcam
