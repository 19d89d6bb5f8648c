#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simbus/UnixSocket.h"
#include "simbus/Wire.h"
#include "simcam/Camera.h"

namespace simcam::bus {

// One device on the simulated USB bus: a camera served as a Unix socket in the bus's folder, named after its
// location id ("usb-0000abcd"). Attaching is the socket appearing; unplugging closes the host's connection and
// removes the socket, in the middle of a transfer too. A place another device holds is never taken over, and a
// socket another server put there since is never removed.
//
// Guarantees:
// - A host that connects gets the announcement, then the camera's answers to its bulk-out transfers: each
//   transfer is handed to the camera as one whole container, and what the camera's sink sees goes back as one
//   bulk-in transfer per container: the header, the payload in pieces, then the end mark (missing when the
//   camera unplugs in it). Events go out as interrupt transfers, while a host is connected.
// - One host at a time; the next one is served when the first has gone.
// - A host that breaks the wire format, or sends a bulk-out transfer above MaxBulkOutTransfer, loses its
//   connection; the reason is kept in `errors()`.
// - The camera unplugging (`unplug`, or a fault) removes the device; `plugIn` attaches it again.
//
// Threads: the server runs one thread that accepts and serves hosts while the device is attached. Every public
// member may be called from any thread, except that `plugIn` and the destructor must not run on a thread the
// camera calls back on. `_mutex` guards the sockets and the records the test reads; `_writeMutex` keeps records
// whole on the socket and is never taken with `_mutex` held.
class BusServer {
public:
    static constexpr size_t MaxBulkOutTransfer = 16 * 1024 * 1024;

    // Starts serving at once, and takes the camera's events and unplugging through an outlet until it is
    // destroyed. Throws std::system_error when the socket cannot be made: EEXIST when something is at its place.
    BusServer(std::shared_ptr<Camera> camera, std::filesystem::path folder, Announcement announcement);
    ~BusServer();
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    static std::string socketName(uint32_t locationId);

    const std::filesystem::path& socketPath() const { return _path; }
    const Announcement& announcement() const { return _announcement; }
    Camera& camera() const { return *_camera; }

    // Unplugs the camera: the same as the camera unplugging itself.
    void unplug();
    // Plugs the camera in again and makes its socket anew; nothing when it is attached. Throws as the constructor.
    void plugIn();
    bool attached() const;

    bool hasHost() const;
    bool waitForHost(std::chrono::milliseconds timeout) const;
    std::vector<std::string> errors() const;

private:
    class SocketSink;

    void _start();
    void _acceptLoop(std::shared_ptr<UnixSocket> listener);
    void _serve(const std::shared_ptr<UnixSocket>& connection);
    // Removes the socket and closes the host's connection; the camera's unplug function.
    void _detach();
    void _sendEvent(const Container& event);
    // Writes records as one piece on the wire; false when the host has gone.
    bool _write(UnixSocket& socket, std::initializer_list<std::span<const uint8_t>> pieces);
    void _recordError(std::string error);

    const std::shared_ptr<Camera> _camera;
    const Announcement _announcement;
    const std::filesystem::path _path;
    Camera::OutletId _outlet = 0;

    std::mutex _plugMutex;     // makes each `plugIn` whole, so that one attachment starts one thread; before `_mutex`
    mutable std::mutex _mutex; // guards every member below; never held while a socket blocks
    mutable std::condition_variable _changed;
    bool _attached = false;
    std::shared_ptr<UnixSocket> _listener;
    std::shared_ptr<UnixSocket> _connection;
    std::vector<std::string> _errors;
    std::thread _thread; // the thread of the current attachment; joined by `plugIn` and the destructor

    std::mutex _writeMutex; // keeps each record (or an event's two) whole on the wire; taken without `_mutex`
};

} // namespace simcam::bus
