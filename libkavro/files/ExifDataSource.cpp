#include "files/ExifDataSource.h"

#include "foundation/Logging.h"

#include <algorithm>

namespace libkavro {

namespace {
// The count of bytes of [offset, offset + length) that lie inside a source of `size` bytes.
size_t countInside(uint64_t size, size_t offset, size_t length) {
    if (offset >= size) return 0;
    return static_cast<size_t>(std::min<uint64_t>(length, size - offset));
}
} // namespace

File::File(const std::filesystem::path& path) : stream(path, std::ios::binary | std::ios::ate), path(path) {
    if (!stream.good()) return;
    const auto end = stream.tellg();
    if (end < 0) return;
    fileSize = static_cast<uint64_t>(end);
    valid = true;
    stream.seekg(0);
}

std::vector<uint8_t> File::getBytes(size_t offset, size_t length) const {
    std::vector<uint8_t> bytes(countInside(fileSize, offset, length));
    if (bytes.empty()) return bytes;
    stream.seekg(static_cast<std::streamoff>(offset));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(stream.gcount()));
    if (stream.fail()) {
        LogStream::error(DefaultLogTag) << "Error occurred while reading an Exif file";
        stream.clear();
    }
    return bytes;
}

std::vector<uint8_t> RangeDataSource::getBytes(size_t offset, size_t length) const {
    const auto count = countInside(bytes.size(), offset, length);
    if (count == 0) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

std::vector<uint8_t> HeadCachedSource::getBytes(size_t offset, size_t length) const {
    if (offset <= head.size() && length <= head.size() - offset)
        return {head.begin() + static_cast<std::ptrdiff_t>(offset),
                head.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    return inner->getBytes(offset, length);
}

} // namespace libkavro
