#include "simbus/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace simcam::bus {

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

} // namespace

UnixSocket::~UnixSocket() {
    if (_fd >= 0) ::close(_fd);
}

UnixSocket::UnixSocket(UnixSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

UnixSocket UnixSocket::listenAt(const std::filesystem::path& path) {
    const std::filesystem::path staging = path.string() + ".new";
    const sockaddr_un address = addressOf(staging);
    addressOf(path); // the final name must fit as well
    UnixSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(staging.c_str());
    if (::bind(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + staging.string());
    }
    if (::listen(socket._fd, 4) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(staging.c_str());
        throw std::system_error(error, std::generic_category(), "listen at " + path.string());
    }
    return socket;
}

UnixSocket UnixSocket::connectTo(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    UnixSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return socket;
    int result;
    do {
        result = ::connect(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return UnixSocket();
    return socket;
}

UnixSocket UnixSocket::accept() const {
    for (;;) {
        const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UnixSocket(fd);
        if (errno != EINTR && errno != ECONNABORTED) return UnixSocket();
    }
}

size_t UnixSocket::read(std::span<uint8_t> into) {
    for (;;) {
        const ssize_t count = ::recv(_fd, into.data(), into.size(), 0);
        if (count >= 0) return static_cast<size_t>(count);
        if (errno != EINTR) return 0;
    }
}

bool UnixSocket::writeAll(std::span<const uint8_t> data) const {
    for (size_t done = 0; done < data.size();) {
        const ssize_t count = ::send(_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void UnixSocket::setReadTimeout(std::chrono::milliseconds timeout) const {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void UnixSocket::shutdown() const {
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

} // namespace simcam::bus
