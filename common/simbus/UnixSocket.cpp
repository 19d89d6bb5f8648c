/*
 * Wraps the system calls for Unix stream sockets, for the listening and the connecting side. A
 * listener publishes a socket file and notes its device and inode, by which the file is recognised
 * when it is to be removed; closing the descriptor leaves the file in place. A path that does not
 * fit and a failed listener setup throw, while failed connects, accepts and transfers show in the
 * return value.
 */
#include "simbus/UnixSocket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
    // An equal size is refused as well, because the terminating zero copied below needs a place:
    // with the 108 bytes of Linux, 107 remain for the path.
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

// The source is left with descriptor -1 and inode 0, so its destructor closes nothing and its
// removeOwnFile removes nothing.
UnixSocket::UnixSocket(UnixSocket&& other) noexcept
    : _fd(std::exchange(other._fd, -1)),
      _fileDevice(std::exchange(other._fileDevice, 0)),
      _fileInode(std::exchange(other._fileInode, 0)) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor the object is meant to keep.
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = std::exchange(other._fd, -1);
        _fileDevice = std::exchange(other._fileDevice, 0);
        _fileInode = std::exchange(other._fileInode, 0);
    }
    return *this;
}

UnixSocket UnixSocket::listenAt(const std::filesystem::path& path) {
    // A staging name no other listener uses, so that two servers of one place never unlink each other's.
    static std::atomic<unsigned> staged{0};
    // For "/tmp/cam" in process 4711 the first call gives "/tmp/cam.4711-0.new". It lies in the
    // same folder as the final name because a hard link cannot cross file systems.
    const std::filesystem::path staging =
        path.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(staged++) + ".new";
    const sockaddr_un address = addressOf(staging);
    addressOf(path); // the final name must fit as well
    UnixSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(staging.c_str());
    // bind creates the file and fails on a name that exists, so a leftover of the same name is
    // unlinked first.
    if (::bind(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + staging.string());
    }
    struct stat made {};
    // A link, unlike a rename, fails on a name that is taken: the socket already there stays its server's.
    const bool listening = ::lstat(staging.c_str(), &made) == 0 && ::listen(socket._fd, 4) == 0;
    // The link is tried only once the socket listens. The error is kept here because the unlink
    // that follows may change errno.
    const int error = !listening ? errno : ::link(staging.c_str(), path.c_str()) != 0 ? errno : 0;
    ::unlink(staging.c_str());
    if (error != 0) throw std::system_error(error, std::generic_category(), "listen at " + path.string());
    // Both names are links to one inode, so what lstat found under the staging name also
    // identifies the file at the final path.
    socket._fileDevice = static_cast<uint64_t>(made.st_dev);
    socket._fileInode = static_cast<uint64_t>(made.st_ino);
    return socket;
}

bool UnixSocket::removeOwnFile(const std::filesystem::path& path) const {
    struct stat found {};
    // Inode 0 marks a socket that made no file, such as a connection or a moved-from object.
    if (_fileInode == 0 || ::lstat(path.c_str(), &found) != 0) return false;
    if (static_cast<uint64_t>(found.st_dev) != _fileDevice || static_cast<uint64_t>(found.st_ino) != _fileInode) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

UnixSocket UnixSocket::connectTo(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    UnixSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return socket;
    int result;
    do {
        result = ::connect(socket._fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // The local socket closes its descriptor on the way out.
    if (result != 0) return UnixSocket();
    return socket;
}

UnixSocket UnixSocket::accept() const {
    for (;;) {
        const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UnixSocket(fd);
        // A peer that gave up before it was accepted must not end the server's loop, so the next
        // one is awaited.
        if (errno != EINTR && errno != ECONNABORTED) return UnixSocket();
    }
}

size_t UnixSocket::read(std::span<uint8_t> into) {
    for (;;) {
        // An empty span also yields 0, which callers take for the end of the stream, so they must
        // pass room for at least one byte.
        const ssize_t count = ::recv(_fd, into.data(), into.size(), 0);
        if (count >= 0) return static_cast<size_t>(count);
        if (errno != EINTR) return 0;
    }
}

bool UnixSocket::writeAll(std::span<const uint8_t> data) const {
    for (size_t done = 0; done < data.size();) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here; otherwise SIGPIPE would by default
        // end the process.
        const ssize_t count = ::send(_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            // Part of the data may already have gone out, so the stream can stop in the middle of
            // a record.
            return false;
        }
    }
    return true;
}

void UnixSocket::setReadTimeout(std::chrono::milliseconds timeout) const {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms become 1 second and 500000 microseconds.
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void UnixSocket::shutdown() const {
    // The descriptor stays open until destruction, so its number cannot be reused while another
    // thread is still inside a call on it.
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

} // namespace simcam::bus
