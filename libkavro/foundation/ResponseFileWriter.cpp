#include "foundation/ResponseFileWriter.h"

#include "foundation/Logging.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace libkavro {

ResponseFileWriter::ResponseFileWriter(std::string path, std::function<void(uint64_t)> onProgress, bool append)
    : path_(std::move(path)), onProgress(std::move(onProgress)), append(append) {
    if (path_.empty()) logMessage(LogLevel::FATAL, "path should not be empty", DefaultLogTag);
}

void ResponseFileWriter::_fail(const std::string& message) {
    if (!failed_) logMessage(LogLevel::ERROR, message, DefaultLogTag);
    failed_ = true;
}

void ResponseFileWriter::receiveBytes(std::span<const uint8_t> bytes) {
    if (failed_) return;
    if (!file) {
        const auto mode = std::ios::binary | std::ios::out | (append ? std::ios::app : std::ios::trunc);
        file = std::make_unique<std::ofstream>(path_, mode);
    }
    if (file->fail()) {
        _fail("ResponseFileWriter: cannot write to invalid file " + path_);
        return;
    }
    file->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytesWritten_ += bytes.size();
    if (onProgress) onProgress(bytesWritten_);
    if (file->fail()) _fail("ResponseFileWriter: error writing to file");
}

void ResponseFileWriter::close() {
    if (!file) throw std::runtime_error("ResponseFileWriter: file not open");
    // Buffered bytes reach the disk only here; a full disk shows up at this flush or the close.
    if (!file->fail()) {
        file->flush();
        file->close();
        if (file->fail()) _fail("ResponseFileWriter: error writing to file");
    }
    file.reset();
}

void ResponseFileWriter::move(const std::string& destination) {
    close();
    if (failed_)
        throw std::runtime_error("ResponseFileWriter: not moving incomplete temporary file " + path_ + " to " +
                                 destination);
    if (std::rename(path_.c_str(), destination.c_str()) != 0)
        throw std::runtime_error("failed to rename temporary file from " + path_ + " to " + destination + " (errno " +
                                 std::to_string(errno) + ")");
}

void ResponseFileWriter::remove() {
    close();
    if (std::remove(path_.c_str()) != 0)
        logMessage(LogLevel::WARN,
                   "ResponseFileWriter: failed to remove temporary file (errno " + std::to_string(errno) + ")",
                   DefaultLogTag);
}

} // namespace libkavro
