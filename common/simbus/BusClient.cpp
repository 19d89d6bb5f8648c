/*
 * Finds the device sockets in a folder, connects to one once it has announced itself, and then
 * carries transfers both ways. Incoming records go from the socket through a reader thread to the
 * listener, while outgoing transfers are cut into records on the calling thread. Both directions
 * share one socket, so shutting it down is how either side ends the connection.
 */
#include "simbus/BusClient.h"

#include <algorithm>
#include <string_view>
#include <sys/stat.h>

namespace simcam::bus {

std::vector<std::filesystem::path> BusClient::devices(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("usb-") || name.ends_with(".new")) continue;
        // Kept apart from the loop's error, so an entry that vanishes while being looked at is
        // skipped and the rest are still listed.
        std::error_code typeError;
        if (it->is_socket(typeError)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::unique_ptr<BusClient> BusClient::open(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    UnixSocket socket = UnixSocket::connectTo(path);
    if (!socket.valid()) return nullptr;
    socket.setReadTimeout(timeout);
    std::optional<Announcement> announcement;
    try {
        announcement = RecordReader(socket).readAnnouncement();
    } catch (const BusError&) {
        return nullptr;
    }
    if (!announcement) return nullptr;
    // The limit was for the announcement alone; the reader thread may wait much longer between
    // records.
    socket.setReadTimeout(std::chrono::milliseconds(0));
    return std::unique_ptr<BusClient>(new BusClient(path, std::move(socket), std::move(*announcement)));
}

BusClient::BusClient(std::filesystem::path path, UnixSocket socket, Announcement announcement)
    : _path(std::move(path)), _socket(std::move(socket)), _announcement(std::move(announcement)) {}

// The shutdown must precede the join, because the reader runs until its connection ends.
BusClient::~BusClient() {
    close();
    if (_reader.joinable()) _reader.join();
}

void BusClient::start(Listener& listener) {
    if (_reader.joinable()) return;
    _reader = std::thread([this, &listener] { _read(listener); });
}

// A transfer of two and a half times MaxRecordPayload goes out as three DATA records and an END;
// an empty one is an END alone. After a failed write no END follows.
bool BusClient::send(Pipe pipe, std::span<const uint8_t> transfer) {
    std::lock_guard lock(_writeMutex);
    while (!transfer.empty()) {
        const size_t size = std::min<size_t>(transfer.size(), MaxRecordPayload);
        if (!_socket.writeAll(encodeRecordHeader(pipe, RecordKind::DATA, static_cast<uint32_t>(size))) ||
            !_socket.writeAll(transfer.first(size))) {
            return false;
        }
        transfer = transfer.subspan(size);
    }
    return _socket.writeAll(encodeRecordHeader(pipe, RecordKind::END, 0));
}

void BusClient::close() { _socket.shutdown(); }

void BusClient::_read(Listener& listener) {
    RecordReader reader(_socket);
    try {
        while (auto record = reader.next()) {
            if (record->kind == RecordKind::DATA) {
                listener.transferPiece(record->pipe, record->bytes);
            } else {
                listener.transferEnd(record->pipe);
            }
        }
    } catch (const BusError&) {
        // A device that breaks the wire format is as good as gone.
    }
    // After a format error the connection may still be up, so it is ended before the listener is
    // told.
    _socket.shutdown();
    listener.disconnected();
}

} // namespace simcam::bus
