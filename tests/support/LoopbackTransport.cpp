#include "support/LoopbackTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro_test {

namespace {

// Waits until `fd` is ready for `events`: 1 when it is, 0 on time-out, -1 on an error.
int waitFor(int fd, short events, int64_t timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

} // namespace

LoopbackTransport::~LoopbackTransport() {
    if (_fd >= 0) ::close(_fd);
}

bool LoopbackTransport::connect(int timeoutMs) {
    // `_fd` stays set after `close`, so an object connects successfully once at most; a failed
    // attempt leaves it unset and can be repeated.
    if (_fd >= 0) return false;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(_port);
    bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // POLLOUT only tells that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (!connected && errno == EINPROGRESS && waitFor(socket, POLLOUT, timeoutMs) == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    // Blocking from here on: the time-outs of receive come from poll.
    if (!connected || ::fcntl(socket, F_SETFL, 0) != 0) {
        ::close(socket);
        return false;
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    _fd = socket;
    return true;
}

void LoopbackTransport::close() {
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

int64_t LoopbackTransport::send(const uint8_t* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // program.
        const ssize_t count = ::send(_fd, data + done, length - done, MSG_NOSIGNAL);
        if (count > 0) {
            done += static_cast<uint32_t>(count);
        } else if (errno != EINTR) {
            // Bytes already sent are reported before the error: if 60 of 100 went out, the result
            // is 60.
            if (done > 0) return done;
            return errno == EPIPE ? 0 : -1;
        }
    }
    return done;
}

int64_t LoopbackTransport::receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) {
    uint32_t done = 0;
    while (done < length) {
        const int64_t count = receiveSome(buffer + done, length - done);
        // With 8 of 12 bytes read before a time-out the result is 8; with none it is -1. The
        // time-out applies to each wait, not to the whole call.
        if (count <= 0) return done > 0 ? static_cast<int64_t>(done) : count;
        if (recorder) recorder->write(reinterpret_cast<const char*>(buffer + done), count);
        done += static_cast<uint32_t>(count);
    }
    return done;
}

// The read comes first: a poll only when there is nothing to read yet.
int64_t LoopbackTransport::receiveSome(uint8_t* buffer, uint32_t capacity) {
    for (;;) {
        const ssize_t count = ::recv(_fd, buffer, capacity, MSG_DONTWAIT);
        if (count >= 0) return count; // 0: the peer closed (or `close` shut the socket down)
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int ready = waitFor(_fd, POLLIN, _receiveTimeoutMs);
        // poll sets no errno on time-out, so EAGAIN is set to let the caller tell it from other
        // errors.
        if (ready == 0) errno = EAGAIN;
        if (ready <= 0) return -1;
    }
}

uint16_t LoopbackTransport::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

} // namespace kavro_test
