#pragma once

#include <cstddef>
#include <cstdint>

namespace simcam {

// One TCP socket of the camera's network face, on the loopback address only. Owns its descriptor and closes
// it when destroyed; move-only.
//
// Threads: `shutdown` may be called from any thread while another blocks in `accept`, `readExactly` or
// `writeAll` on the same socket, and makes that call return. Reads and writes may run on two threads at
// once. Destruction must wait until no other thread uses the socket.
class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : _fd(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A listening socket on 127.0.0.1 and a port the system chooses; throws std::system_error on failure.
    static TcpSocket listenOnLoopback();
    uint16_t localPort() const;
    // The next connection, or an invalid socket once the listener is shut down.
    TcpSocket accept() const;

    // False when the peer closed, the socket was shut down or an error occurred before all bytes moved.
    bool readExactly(uint8_t* buffer, size_t length) const;
    bool writeAll(const uint8_t* data, size_t length) const;
    void shutdown() const;

    bool valid() const { return _fd >= 0; }

private:
    int _fd = -1;
};

} // namespace simcam
