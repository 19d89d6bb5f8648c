#include "disk/ResponseFileWriter.h"

#include "foundation/Logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace libkavro {

ResponseFileWriter::ResponseFileWriter(std::string path, std::function<void(uint64_t)> onProgress, bool append)
    : ResponseFileWriter(StoreRoot(), std::move(path), std::move(onProgress), append) {}

ResponseFileWriter::ResponseFileWriter(StoreRoot store, std::string path, std::function<void(uint64_t)> onProgress,
                                       bool append)
    : _store(std::move(store)),
      _path(std::move(path)),
      _ownsFile(true),
      _onProgress(std::move(onProgress)),
      _append(append) {
    if (_path.empty()) logMessage(LogLevel::FATAL, "path should not be empty", DefaultLogTag);
}

ResponseFileWriter::ResponseFileWriter(std::shared_ptr<DownloadFile> file, std::function<void(uint64_t)> onProgress)
    : _path(file ? file->path() : std::string()),
      _file(std::move(file)),
      _opened(true),
      _ownsFile(true),
      _offset(_file ? _file->openedSize() : 0),
      _onProgress(std::move(onProgress)),
      _append(false) {
    if (!_file) _fail("ResponseFileWriter: no file to write to");
}

ResponseFileWriter::ResponseFileWriter(std::shared_ptr<DownloadFile> file, uint64_t offset,
                                       std::function<void(uint64_t)> onProgress)
    : _path(file ? file->path() : std::string()),
      _file(std::move(file)),
      _opened(true),
      _ownsFile(false),
      _offset(offset),
      _onProgress(std::move(onProgress)),
      _append(false) {
    if (!_file) _fail("ResponseFileWriter: no file to write to");
}

ResponseFileWriter::~ResponseFileWriter() {
    if (_file && _ownsFile) _file->close();
}

void ResponseFileWriter::_fail(const std::string& message) {
    if (!_failed) logMessage(LogLevel::ERROR, message, DefaultLogTag);
    _failed = true;
}

bool ResponseFileWriter::_open() {
    _opened = true;
    std::string error;
    _file = _append ? DownloadFile::openToResume(_store, _path, error) : DownloadFile::create(_store, _path, error);
    if (!_file) {
        _fail("ResponseFileWriter: cannot write to invalid file " + _path);
        return false;
    }
    _offset = _file->openedSize();
    return true;
}

std::string ResponseFileWriter::_writeErrorText() const {
    // The system's answer to the failed call itself, kept by the file: later calls may have changed errno.
    const std::error_code error = _file->writeError();
    return error ? error.message() : std::strerror(EIO);
}

uint64_t ResponseFileWriter::_write(DownloadFile::Pieces pieces) {
    uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    if (_failed || size == 0) return size;
    if (!_file->writeAt(_offset, pieces)) {
        _fail(_file->changed() ? "ResponseFileWriter: " + _path + " was changed by someone else"
                               : "ResponseFileWriter: error writing to file " + _path + ": " + _writeErrorText());
        return size;
    }
    _offset += size;
    return size;
}

void ResponseFileWriter::receiveBuffer(std::shared_ptr<const std::vector<uint8_t>> buffer) {
    if (!buffer) return;
    if (!_holding) {
        receiveBytes(*buffer);
        return;
    }
    _bytesHeld += buffer->size();
    _held.push_back(std::move(buffer));
}

void ResponseFileWriter::writeHeld() {
    auto held = std::move(_held);
    _held.clear();
    _bytesHeld = 0;
    for (auto& buffer : held) {
        receiveBytes(*buffer);
        buffer.reset(); // a pooled buffer serves the next transfer while the rest is written
    }
}

void ResponseFileWriter::receiveBytes(std::span<const uint8_t> bytes) {
    receivePieces(DownloadFile::Pieces(&bytes, 1));
}

void ResponseFileWriter::receivePieces(DownloadFile::Pieces pieces) {
    if (!_held.empty()) writeHeld(); // what came before these bytes goes first
    if (_failed) return;
    if (!_opened && !_open()) return;
    const uint64_t size = _write(pieces);
    _bytesWritten += size;
    if (_onProgress) _onProgress(_bytesWritten);
}

void ResponseFileWriter::close() {
    if (!_held.empty()) writeHeld();
    if (!_opened) throw std::runtime_error("ResponseFileWriter: file not open");
    _opened = false;
    if (!_file) return; // its open failed
    // Buffered bytes of its own file reach the disk only here; a full disk shows up at this write or the close.
    if (_ownsFile && !_file->close())
        _fail("ResponseFileWriter: error writing to file " + _path + ": " + _writeErrorText());
    // Its own file stays known, closed: a move or a remove reaches it through the folder it was made in.
    if (!_ownsFile) _file.reset();
}

void ResponseFileWriter::move(const std::string& destination) {
    close();
    if (_failed)
        throw std::runtime_error("ResponseFileWriter: not moving incomplete temporary file " + _path + " to " +
                                 destination);
    const std::string from = path();
    const std::error_code error =
        _file ? _file->moveTo(destination) : std::make_error_code(std::errc::no_such_file_or_directory);
    if (error)
        throw std::runtime_error("failed to rename temporary file from " + from + " to " + destination + " (errno " +
                                 std::to_string(error.value()) + ")");
}

void ResponseFileWriter::remove() {
    _held.clear(); // never written only to be deleted
    _bytesHeld = 0;
    if (_file && _ownsFile) _file->discardBuffered();
    close();
    // Only the file this writer made or resumed: whatever took its name meanwhile is someone else's.
    const std::error_code error =
        _file ? _file->removeOwn() : std::make_error_code(std::errc::no_such_file_or_directory);
    if (error)
        logMessage(LogLevel::WARN,
                   "ResponseFileWriter: failed to remove temporary file (errno " + std::to_string(error.value()) + ")",
                   DefaultLogTag);
}

void ResponseFileWriter::discard() {
    _held.clear();
    _bytesHeld = 0;
    _opened = false;
    if (!_file || !_ownsFile) return;
    // Emptied before it goes: a stop in the middle of its removal leaves no cut bytes to be taken for an image.
    _file->cutTo(0);
    _file->discardBuffered();
    _file->close();
    _file->removeOwn();
}

} // namespace libkavro
