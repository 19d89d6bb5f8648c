#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

namespace libkavro {

// Where the image-metadata readers get their bytes: a copy of a byte range, never a pointer.
//
// `getBytes(offset, length)` never throws and never reads outside the source: a range that crosses
// the end yields only the bytes up to the end, one that starts at or past the end yields nothing.
// Readers always check the length they got. A source is used by one thread at a time.
class ExifDataSource {
public:
    virtual ~ExifDataSource() = default;
    virtual std::vector<uint8_t> getBytes(size_t offset, size_t length) const = 0;
};

// A file opened for reading, read on demand.
//
// The size is measured once, when the file is opened; reads stay within it even if the file changes
// afterwards. The Exif and JPEG classes also use `stream` and `path` directly (to copy previews and
// image data, and to rewrite the file); after a rewrite has closed the stream the object must be
// replaced by a new `File` over the same path before it is read again.
class File : public ExifDataSource {
public:
    // Opens `path` in binary mode. A file that cannot be opened, or is no regular file (a FIFO, a device: never
    // waited on), leaves the object invalid, of size 0; nothing is logged here.
    explicit File(const std::filesystem::path& path);

    explicit operator bool() const { return valid; }
    uint64_t size() const { return fileSize; }

    // Logs "Error occurred while reading an Exif file" at ERROR when the stream fails, clears the
    // stream's state so that later reads work, and returns what was read.
    std::vector<uint8_t> getBytes(size_t offset, size_t length) const override;

    mutable std::ifstream stream;
    const std::filesystem::path path;
    // The file read, so that a writer changes that very file and nothing put at its name since.
    uint64_t device = 0;
    uint64_t inode = 0;

private:
    uint64_t fileSize = 0;
    bool valid = false;
};

// Bytes held in memory (an image a caller already has).
class RangeDataSource : public ExifDataSource {
public:
    explicit RangeDataSource(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    std::vector<uint8_t> getBytes(size_t offset, size_t length) const override;

private:
    const std::vector<uint8_t> bytes;
};

// A source whose first bytes are also held in memory: a range that lies wholly inside them is copied
// from memory, any other is read from the inner source. The readers parse many small values near a
// file's start, and this spares them a seek and a read each.
class HeadCachedSource : public ExifDataSource {
public:
    HeadCachedSource(std::shared_ptr<ExifDataSource> inner, std::vector<uint8_t> head)
        : inner(std::move(inner)), head(std::move(head)) {}

    std::vector<uint8_t> getBytes(size_t offset, size_t length) const override;

private:
    const std::shared_ptr<ExifDataSource> inner;
    const std::vector<uint8_t> head;
};

} // namespace libkavro
