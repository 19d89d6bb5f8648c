/*
 * Offers a simulated camera to a host program through a Unix socket named after the USB location.
 * A thread accepts one connection at a time, sends the announcement, gathers bulk-out records into
 * transfers and hands each to the camera, whose answer returns through SocketSink. Events reach
 * the host by _sendEvent on the same connection. _mutex guards the attachment, the thread and the
 * connection, while _writeMutex keeps records whole on the wire. Detaching shuts the sockets down,
 * which ends the blocked calls and so the thread.
 */
#include "simcam/bus/BusServer.h"

#include <algorithm>
#include <cstdio>

namespace simcam::bus {

// The camera's bulk-in pipe as records on the host's connection.
class BusServer::SocketSink final : public ContainerSink {
public:
    SocketSink(BusServer& server, UnixSocket& socket) : _server(server), _socket(socket) {}

    void begin(const ContainerHeader& header) override {
        const auto bytes = header.encode();
        _data(std::span<const uint8_t>(bytes));
    }

    void write(std::span<const uint8_t> payload) override {
        while (!payload.empty()) {
            // Payloads above MaxRecordPayload are split over several DATA records. The host joins
            // them up to the END record, so the split does not show in the transfer.
            const size_t size = std::min<size_t>(payload.size(), MaxRecordPayload);
            _data(payload.first(size));
            payload = payload.subspan(size);
        }
    }

    void end() override {
        const auto head = encodeRecordHeader(Pipe::BULK_IN, RecordKind::END, 0);
        _server._write(_socket, {head});
    }

private:
    void _data(std::span<const uint8_t> bytes) {
        const auto head = encodeRecordHeader(Pipe::BULK_IN, RecordKind::DATA, static_cast<uint32_t>(bytes.size()));
        _server._write(_socket, {head, bytes});
    }

    BusServer& _server;
    UnixSocket& _socket;
};

std::string BusServer::socketName(uint32_t locationId) {
    char name[16];
    // The name takes 4 + 8 characters and the closing zero, 13 of the 16 bytes. Location 0x1a
    // gives usb-0000001a.
    std::snprintf(name, sizeof name, "usb-%08x", locationId);
    return name;
}

// The path reads the location from the member, because the parameter has been moved from by then;
// _announcement must therefore be initialized before _path.
BusServer::BusServer(std::shared_ptr<Camera> camera, std::filesystem::path folder, Announcement announcement)
    : _camera(std::move(camera)),
      _announcement(std::move(announcement)),
      _path(std::move(folder) / socketName(_announcement.locationId)) {
    _start();
    _outlet = _camera->openOutlet([this](const Container& event) { _sendEvent(event); }, [this] { _detach(); });
}

BusServer::~BusServer() {
    _detach(); // first: an event write that blocks on the host returns
    _camera->closeOutlet(_outlet);
    std::thread thread;
    {
        std::lock_guard lock(_mutex);
        // The thread is taken out under the lock but joined after it is released, since the accept
        // loop needs _mutex to finish.
        thread = std::move(_thread);
    }
    if (thread.joinable()) thread.join();
}

void BusServer::_start() {
    // Listening comes first because it can fail: an exception here leaves the server's state
    // unchanged. The thread shares ownership of the listener, so it stays valid until the loop has
    // ended.
    auto listener = std::make_shared<UnixSocket>(UnixSocket::listenAt(_path));
    std::lock_guard lock(_mutex);
    _listener = listener;
    _attached = true;
    _thread = std::thread([this, listener] { _acceptLoop(listener); });
}

void BusServer::unplug() { _camera->unplug(); }

void BusServer::plugIn() {
    // _mutex is released while the old thread is joined, so this second lock keeps two callers
    // from both starting a new one.
    std::lock_guard plugging(_plugMutex);
    std::thread previous;
    {
        std::lock_guard lock(_mutex);
        if (_attached) return;
        previous = std::move(_thread);
    }
    // The old accept loop must be over before _start puts a new thread in _thread and listens at
    // the same path.
    if (previous.joinable()) previous.join();
    _camera->plugIn();
    _start();
}

bool BusServer::attached() const {
    std::lock_guard lock(_mutex);
    return _attached;
}

bool BusServer::hasHost() const {
    std::lock_guard lock(_mutex);
    return _connection != nullptr;
}

bool BusServer::waitForHost(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _connection != nullptr; });
}

std::vector<std::string> BusServer::errors() const {
    std::lock_guard lock(_mutex);
    return _errors;
}

void BusServer::_detach() {
    std::lock_guard lock(_mutex);
    // Both the destructor and the camera's outlet callback come here, so a second call has to do
    // nothing.
    if (!_attached) return;
    _attached = false;
    if (_listener) {
        _listener->removeOwnFile(_path);
        _listener->shutdown();
    }
    if (_connection) _connection->shutdown();
    _changed.notify_all();
}

void BusServer::_acceptLoop(std::shared_ptr<UnixSocket> listener) {
    for (;;) {
        auto connection = std::make_shared<UnixSocket>(listener->accept());
        if (!connection->valid()) return;
        {
            std::lock_guard lock(_mutex);
            // A host accepted just as the camera was detached is dropped here; _detach saw no
            // connection to shut down.
            if (!_attached) return;
            _connection = connection;
            _changed.notify_all();
        }
        _serve(connection);
        std::lock_guard lock(_mutex);
        _connection.reset();
        _changed.notify_all();
        if (!_attached) return;
    }
}

void BusServer::_serve(const std::shared_ptr<UnixSocket>& connection) {
    const auto announcement = _announcement.encode();
    if (!_write(*connection, {announcement})) return;
    RecordReader reader(*connection);
    SocketSink sink(*this, *connection);
    std::vector<uint8_t> transfer;
    try {
        while (auto record = reader.next()) {
            if (record->pipe != Pipe::BULK_OUT) {
                throw BusError(std::string("host sent on the ") + pipeName(record->pipe) + " pipe");
            }
            if (record->kind == RecordKind::DATA) {
                // The size is checked before the bytes are added, so the buffer does not grow past
                // MaxBulkOutTransfer however many records the host sends.
                if (transfer.size() + record->bytes.size() > MaxBulkOutTransfer) {
                    throw BusError("bulk-out transfer above " + std::to_string(MaxBulkOutTransfer) + " bytes");
                }
                transfer.insert(transfer.end(), record->bytes.begin(), record->bytes.end());
            } else {
                // An END record completes the transfer. With no DATA before it, the camera
                // receives an empty one.
                _camera->receive(transfer, sink);
                transfer.clear();
            }
        }
    } catch (const BusError& error) {
        // A host that breaks the protocol loses its connection, but the error is only kept for
        // errors() and the accept loop goes on to the next host.
        _recordError(error.what());
    }
    // _sendEvent may still hold the connection, so releasing the pointer might not close it; the
    // shutdown lets the host see the end now.
    connection->shutdown();
}

void BusServer::_sendEvent(const Container& event) {
    std::shared_ptr<UnixSocket> connection;
    {
        // Only the pointer is copied under the lock. Were _mutex held during a write that blocks
        // on the host, _detach could not get in to shut the socket down.
        std::lock_guard lock(_mutex);
        connection = _connection;
    }
    if (!connection) return; // no host listens on the interrupt pipe
    const auto bytes = event.encode();
    const auto head = encodeRecordHeader(Pipe::INTERRUPT, RecordKind::DATA, static_cast<uint32_t>(bytes.size()));
    const auto end = encodeRecordHeader(Pipe::INTERRUPT, RecordKind::END, 0);
    // All three pieces go in one _write, so no bulk-in record can come between the event and its
    // END. A long bulk-in answer takes one _write per record, which lets an event in between two
    // of them.
    _write(*connection, {head, bytes, end});
}

bool BusServer::_write(UnixSocket& socket, std::initializer_list<std::span<const uint8_t>> pieces) {
    std::lock_guard lock(_writeMutex);
    for (const auto& piece : pieces) {
        if (!socket.writeAll(piece)) return false;
    }
    return true;
}

void BusServer::_recordError(std::string error) {
    std::lock_guard lock(_mutex);
    _errors.push_back(std::move(error));
}

} // namespace simcam::bus
