#include "files/ExifDataSource.h"

#include "foundation/FileDescriptor.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace libkavro {

namespace {
// The count of bytes of [offset, offset + length) that lie inside a source of `size` bytes.
size_t countInside(uint64_t size, size_t offset, size_t length) {
    if (offset >= size) return 0;
    return static_cast<size_t>(std::min<uint64_t>(length, size - offset));
}
} // namespace

File::File(const std::filesystem::path& path) : path(path) {
    // Opened non-blocking and looked at first: a FIFO at the path would hold the stream's open for ever. The stream
    // then opens the descriptor's own file, whatever is at the path by then.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    device = static_cast<uint64_t>(status.st_dev);
    inode = static_cast<uint64_t>(status.st_ino);
    stream.open("/dev/fd/" + std::to_string(file.get()), std::ios::binary | std::ios::ate);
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
