#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "simbus/UnixSocket.h"
#include "simbus/Wire.h"

namespace simcam::bus {

// A host's end of one device on the simulated USB bus: what a platform stand-in opens for each socket it finds.
//
// Guarantees:
// - `open` returns only a device that announced itself; the announcement is read within the given time.
// - Once started, the client's reader thread hands the device's records to the listener in the order they
//   arrived: each piece of a transfer as it comes, then the transfer's end. A transfer that the connection's
//   end cuts short gets no `transferEnd`.
// - `disconnected` is called exactly once, last, when the connection ends for any reason: the device went, the
//   device broke the wire format, or `close` was called.
// - `send` writes one whole transfer, split into records, and never interleaves with another `send`.
//
// Threads: `send` and `close` may be called from any thread, also from the listener. The destructor closes and
// joins the reader thread; it must not run on that thread.
class BusClient {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void transferPiece(Pipe pipe, std::span<const uint8_t> bytes) = 0;
        virtual void transferEnd(Pipe pipe) = 0;
        virtual void disconnected() = 0;
    };

    // The device sockets in the bus folder, sorted by name; none when the folder does not exist.
    static std::vector<std::filesystem::path> devices(const std::filesystem::path& folder);

    // Connects to the device at `path` and reads its announcement; empty when nothing announced itself there
    // within `timeout`.
    static std::unique_ptr<BusClient> open(const std::filesystem::path& path,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(2));

    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    const Announcement& announcement() const { return _announcement; }
    const std::filesystem::path& path() const { return _path; }

    // Starts the reader thread; the listener must outlive the client. At most once.
    void start(Listener& listener);
    // False when the connection has gone.
    bool send(Pipe pipe, std::span<const uint8_t> transfer);
    void close();

private:
    BusClient(std::filesystem::path path, UnixSocket socket, Announcement announcement);
    void _read(Listener& listener);

    const std::filesystem::path _path;
    UnixSocket _socket;
    const Announcement _announcement;
    std::mutex _writeMutex; // keeps each transfer whole on the wire
    std::thread _reader;    // started once by `start`, joined by the destructor
};

} // namespace simcam::bus
