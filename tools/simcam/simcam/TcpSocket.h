#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace simcam {

// One TCP socket of the camera's network face, on the loopback address only. Owns its descriptor and closes
// it when destroyed; move-only.
//
// Threads: `shutdown` may be called from any thread while another blocks in `readExactly` or `writeAll` on
// the same socket, and makes that call return. Reads and writes may run on two threads at once. Destruction
// must wait until no other thread uses the socket.
class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : _fd(fd) {}
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A listening socket on 127.0.0.1 and `port`, or a port the system chooses for 0. It never blocks: a
    // caller waits for connections with poll(2) on `descriptor()`. Throws std::system_error on failure (a port
    // in use: EADDRINUSE).
    static TcpSocket listenOnLoopback(uint16_t port = 0);
    uint16_t localPort() const;
    // A connection waiting on the listener (a blocking socket), or an invalid socket when none waits.
    TcpSocket accept() const;

    // False when the peer closed, the socket was shut down or an error occurred before all bytes moved.
    bool readExactly(uint8_t* buffer, size_t length) const;
    // Waits for bytes and reads what has arrived, at most `length`: the count; 0 when the peer closed, the socket
    // was shut down or an error occurred.
    size_t readSome(uint8_t* buffer, size_t length) const;
    bool writeAll(const uint8_t* data, size_t length) const;
    // The slices one after another, gathered in as few calls as the socket takes them, none copied.
    bool writeAll(std::span<const std::span<const uint8_t>> slices) const;
    // What has arrived, at most `length` bytes, without waiting: the count read; 0 when the peer closed or the
    // socket failed; none when nothing has arrived yet.
    std::optional<size_t> readAvailable(uint8_t* buffer, size_t length) const;
    void shutdown() const;

    bool valid() const { return _fd >= 0; }
    // For poll(2) only; the socket keeps owning it.
    int descriptor() const { return _fd; }

private:
    int _fd = -1;
};

// A poll(2)-able flag that one thread raises to wake another out of its wait: an eventfd. Owns it; not copyable.
// `raise` may be called from any thread; `clear` by the waiting one.
class Wakeup {
public:
    // Throws std::system_error when no eventfd can be made.
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void raise() const;
    void clear() const;
    int descriptor() const { return _fd; }

private:
    int _fd = -1;
};

} // namespace simcam
