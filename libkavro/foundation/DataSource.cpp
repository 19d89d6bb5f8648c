#include "foundation/DataSource.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libkavro {

namespace {
std::string readFailure(uint64_t offset, uint64_t length) {
    return fmt::format("could not read {} bytes at offset {}", length, offset);
}
} // namespace

const uint8_t* SpanDataSource::data(uint64_t offset, uint64_t length) {
    if (!contains(offset, length)) throw ReadError(readFailure(offset, length));
    return bytes.data() + offset;
}

FileDataSource::FileDataSource(const std::filesystem::path& path) : FileDataSource(_openAtEnd(path)) {}

FileDataSource::FileDataSource(Opened opened) : DataSource(opened.size), _file(std::move(opened.file)) {}

FileDataSource::Opened FileDataSource::_openAtEnd(const std::filesystem::path& path) {
    // Non-blocking: a FIFO at the path would wait for a writer in the open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0)
        throw ReadError(fmt::format("could not open file {} - {}", path, std::strerror(errno)));
    if (!S_ISREG(status.st_mode)) throw ReadError(fmt::format("could not open file {} - not a regular file", path));
    return {std::move(file), static_cast<uint64_t>(status.st_size)};
}

const uint8_t* FileDataSource::data(uint64_t offset, uint64_t length) {
    // Checked before the buffer grows, so a length read from a damaged file cannot make it allocate
    // more than the file holds.
    if (!contains(offset, length)) throw ReadError(readFailure(offset, length));
    if (offset >= _bufferOffset && offset - _bufferOffset + length <= _bufferValid)
        return _buffer.data() + (offset - _bufferOffset);
    if (_failed) throw ReadError(readFailure(offset, length));

    const uint64_t wanted = std::max(length, std::min(readAheadBytes, size - offset));
    if (_buffer.size() < wanted) _buffer.resize(wanted);
    _bufferValid = 0; // the window is invalid until the read below completes
    for (uint64_t done = 0; done < wanted;) {
        const ssize_t got = ::pread(_file.get(), _buffer.data() + done, static_cast<size_t>(wanted - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) { // an error, or a file cut shorter since it was opened
            _failed = true;
            throw ReadError(readFailure(offset, length));
        }
        done += static_cast<uint64_t>(got);
    }
    _bufferOffset = offset;
    _bufferValid = wanted;
    return _buffer.data();
}

} // namespace libkavro
