#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "simbus/Wire.h"

namespace simcam::bus {

// One Unix stream socket of the simulated bus. Owns its descriptor and closes it when destroyed; move-only.
//
// Threads: `shutdown` may be called from any thread while another blocks in `accept`, `read` or `writeAll` on
// the same socket, and makes that call return. Reads and writes may run on two threads at once. Destruction
// must wait until no other thread uses the socket.
class UnixSocket final : public ByteSource {
public:
    UnixSocket() = default;
    explicit UnixSocket(int fd) : _fd(fd) {}
    ~UnixSocket() override;
    UnixSocket(UnixSocket&& other) noexcept;
    UnixSocket& operator=(UnixSocket&& other) noexcept;
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    // A socket listening at `path`, which appears only once it listens (bound under a temporary name of its own,
    // then linked to `path`), so a host never finds a socket that refuses it. Never replaces what is at `path`:
    // when something is there, throws std::system_error with EEXIST. Other failures throw std::system_error too.
    static UnixSocket listenAt(const std::filesystem::path& path);
    // Removes `path` only when it is still the file `listenAt` made for this socket: a socket another process put
    // there since is left alone. False when nothing was removed.
    bool removeOwnFile(const std::filesystem::path& path) const;
    // A connection to the socket at `path`; an invalid socket when nothing listens there.
    static UnixSocket connectTo(const std::filesystem::path& path);

    // The next connection, or an invalid socket once the listener is shut down.
    UnixSocket accept() const;
    // Up to `into.size()` bytes; 0 when the peer closed, the socket was shut down, a receive time-out passed or an
    // error occurred.
    size_t read(std::span<uint8_t> into) override;
    bool writeAll(std::span<const uint8_t> data) const;
    // A bound on each read from now on; zero removes it.
    void setReadTimeout(std::chrono::milliseconds timeout) const;
    void shutdown() const;

    bool valid() const { return _fd >= 0; }

private:
    int _fd = -1;
    // The socket file `listenAt` made (device and inode); zero for a socket that made none.
    uint64_t _fileDevice = 0;
    uint64_t _fileInode = 0;
};

} // namespace simcam::bus
