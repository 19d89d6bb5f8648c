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

FileDataSource::FileDataSource(Opened opened) : DataSource(opened.size), stream(std::move(opened.stream)) {}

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
    if (offset >= bufferOffset && offset - bufferOffset + length <= bufferValid)
        return buffer.data() + (offset - bufferOffset);

    const uint64_t wanted = std::max(length, std::min(readAheadBytes, size - offset));
    if (buffer.size() < wanted) buffer.resize(wanted);
    bufferValid = 0; // the window is invalid until the read below completes
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset));
    if (stream.fail()) throw ReadError(fmt::format("could not seek to offset {} - {}", offset, std::strerror(errno)));
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(wanted));
    if (stream.fail()) throw ReadError(readFailure(offset, length));
    bufferOffset = offset;
    bufferValid = wanted;
    return buffer.data();
}

} // namespace libkavro
