/*
 * Writes incoming bytes to a file that is opened when the first bytes are written. Whole buffers
 * may be held in memory first; they are written before any later bytes, which keeps the order of
 * arrival. The first failure sets `_failed`, after which further bytes are dropped and `move`
 * refuses to rename the file. `move` closes the stream itself, so a `close` just before it would
 * make it throw.
 */
#include "foundation/ResponseFileWriter.h"

#include "foundation/Logging.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace libkavro {

ResponseFileWriter::ResponseFileWriter(std::string path, std::function<void(uint64_t)> onProgress, bool append)
    : _path(std::move(path)), _onProgress(std::move(onProgress)), _append(append) {
    if (_path.empty()) logMessage(LogLevel::FATAL, "path should not be empty", DefaultLogTag);
}

void ResponseFileWriter::_fail(const std::string& message) {
    // Later failures stay silent, so one broken file logs one error.
    if (!_failed) logMessage(LogLevel::ERROR, message, DefaultLogTag);
    _failed = true;
}

void ResponseFileWriter::receiveBuffer(std::shared_ptr<const std::vector<uint8_t>> buffer) {
    if (!buffer) return;
    if (!_holding) {
        receiveBytes(*buffer);
        return;
    }
    // The size is read before the pointer is moved into the list.
    _bytesHeld += buffer->size();
    _held.push_back(std::move(buffer));
}

void ResponseFileWriter::writeHeld() {
    // The list is taken out and cleared before the loop because `receiveBytes` calls back here
    // while `_held` is not empty.
    auto held = std::move(_held);
    _held.clear();
    _bytesHeld = 0;
    for (auto& buffer : held) {
        receiveBytes(*buffer);
        buffer.reset(); // a pooled buffer serves the next transfer while the rest is written
    }
}

void ResponseFileWriter::receiveBytes(std::span<const uint8_t> bytes) {
    if (!_held.empty()) writeHeld(); // what came before these bytes goes first
    if (_failed) return;
    // Opening is tied to the call, not to the byte count: an empty span still creates the file.
    if (!_file) {
        const auto mode = std::ios::binary | std::ios::out | (_append ? std::ios::app : std::ios::trunc);
        _file = std::make_unique<std::ofstream>(_path, mode);
    }
    // Catches a failed open; a failed write has already set `_failed` and returned above.
    if (_file->fail()) {
        _fail("ResponseFileWriter: cannot write to invalid file " + _path);
        return;
    }
    _file->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Counts bytes handed to the stream, which may still sit in its buffer.
    _bytesWritten += bytes.size();
    if (_onProgress) _onProgress(_bytesWritten);
    if (_file->fail()) _fail("ResponseFileWriter: error writing to file");
}

void ResponseFileWriter::close() {
    if (!_held.empty()) writeHeld();
    if (!_file) throw std::runtime_error("ResponseFileWriter: file not open");
    // Buffered bytes reach the disk only here; a full disk shows up at this flush or the close.
    if (!_file->fail()) {
        _file->flush();
        _file->close();
        if (_file->fail()) _fail("ResponseFileWriter: error writing to file");
    }
    _file.reset();
}

void ResponseFileWriter::move(const std::string& destination) {
    close();
    // Tested after `close`, since the final flush can be what reveals the failure.
    if (_failed)
        throw std::runtime_error("ResponseFileWriter: not moving incomplete temporary file " + _path + " to " +
                                 destination);
    if (std::rename(_path.c_str(), destination.c_str()) != 0)
        throw std::runtime_error("failed to rename temporary file from " + _path + " to " + destination + " (errno " +
                                 std::to_string(errno) + ")");
}

void ResponseFileWriter::remove() {
    _held.clear(); // never written only to be deleted
    _bytesHeld = 0;
    close();
    if (std::remove(_path.c_str()) != 0)
        logMessage(LogLevel::WARN,
                   "ResponseFileWriter: failed to remove temporary file (errno " + std::to_string(errno) + ")",
                   DefaultLogTag);
}

} // namespace libkavro
