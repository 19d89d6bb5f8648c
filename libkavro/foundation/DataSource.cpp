#include "foundation/DataSource.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <cstring>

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

FileDataSource::FileDataSource(Opened opened) : DataSource(opened.size), _stream(std::move(opened.stream)) {}

FileDataSource::Opened FileDataSource::_openAtEnd(const std::filesystem::path& path) {
    Opened opened{std::ifstream(path, std::ios::binary | std::ios::ate), 0};
    if (opened.stream.fail()) throw ReadError(fmt::format("could not open file {} - {}", path, std::strerror(errno)));
    opened.size = static_cast<uint64_t>(opened.stream.tellg());
    return opened;
}

const uint8_t* FileDataSource::data(uint64_t offset, uint64_t length) {
    // Checked before the buffer grows, so a length read from a damaged file cannot make it allocate
    // more than the file holds.
    if (!contains(offset, length)) throw ReadError(readFailure(offset, length));
    if (offset >= _bufferOffset && offset - _bufferOffset + length <= _bufferValid)
        return _buffer.data() + (offset - _bufferOffset);

    const uint64_t wanted = std::max(length, std::min(readAheadBytes, size - offset));
    if (_buffer.size() < wanted) _buffer.resize(wanted);
    _bufferValid = 0; // the window is invalid until the read below completes
    _stream.clear();
    _stream.seekg(static_cast<std::streamoff>(offset));
    if (_stream.fail()) throw ReadError(fmt::format("could not seek to offset {} - {}", offset, std::strerror(errno)));
    _stream.read(reinterpret_cast<char*>(_buffer.data()), static_cast<std::streamsize>(wanted));
    if (_stream.fail()) throw ReadError(readFailure(offset, length));
    _bufferOffset = offset;
    _bufferValid = wanted;
    return _buffer.data();
}

} // namespace libkavro
