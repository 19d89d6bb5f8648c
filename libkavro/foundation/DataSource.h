#pragma once

#include "foundation/FileDescriptor.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {

// A random-access source of bytes for `RawDataReader`.
//
// `data(offset, length)` returns a pointer to `length` bytes holding the source's bytes at
// `offset`, valid until the next `data` call on the same source. A range that is not wholly inside
// the source throws `ReadError`; no caller ever gets a pointer past the end. A source is used by one
// thread at a time.
class DataSource {
public:
    // The failure of every source; `what()` is `message`.
    struct ReadError : std::exception {
        explicit ReadError(std::string message) : message(std::move(message)) {}
        const char* what() const noexcept override { return message.c_str(); }
        std::string message;
    };

    explicit DataSource(uint64_t size) : size(size) {}
    virtual ~DataSource() = default;

    virtual const uint8_t* data(uint64_t offset, uint64_t length) = 0;

    // True when `length` bytes at `offset` lie inside the source (no wrap for any 64-bit values).
    bool contains(uint64_t offset, uint64_t length) const { return length <= size && offset <= size - length; }

    const uint64_t size;
};

// Bytes in memory, not copied: they must outlive the source.
class SpanDataSource : public DataSource {
public:
    explicit SpanDataSource(std::span<const uint8_t> bytes) : DataSource(bytes.size()), bytes(bytes) {}

    const uint8_t* data(uint64_t offset, uint64_t length) override;

    const std::span<const uint8_t> bytes;
};

// A file, read chunk by chunk: each `data` call seeks and reads only the bytes asked for into one
// reused buffer, so memory stays bounded by the largest single read whatever the file's size. After
// a failed read every later read fails too. Only a regular file is read: the open never waits (a FIFO or a
// device at the path is refused, not waited on).
class FileDataSource : public DataSource {
public:
    using ReadError = DataSource::ReadError;

    // Throws ReadError "could not open file <path> - <reason>".
    explicit FileDataSource(const std::filesystem::path& path);

    const uint8_t* data(uint64_t offset, uint64_t length) override;

private:
    struct Opened {
        FileDescriptor file;
        uint64_t size;
    };
    static Opened _openAtEnd(const std::filesystem::path& path);
    explicit FileDataSource(Opened opened);

    // Readers ask for many small fields in a row; serving them from one read-ahead window saves a seek
    // and a stream refill per field. Memory stays bounded by the window or the largest single read.
    static constexpr uint64_t readAheadBytes = 64 * 1024;

    FileDescriptor _file;
    bool _failed = false;
    std::vector<uint8_t> _buffer;
    uint64_t _bufferOffset = 0; // file offset of buffer[0]
    uint64_t _bufferValid = 0;  // bytes of buffer that hold file data
};

} // namespace libkavro
