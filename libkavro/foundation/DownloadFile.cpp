#include "foundation/DownloadFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace libkavro {

namespace {

// The page of the common file systems: a write that ends inside one costs the kernel about as much again as one
// that ends at its boundary.
constexpr uint64_t PageBytes = 4096;
// The most parts one gathered write takes (well below any system's IOV_MAX).
constexpr size_t MaxWritePieces = 64;

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Writes every byte of `vectors` from `offset`, which ends past them; false on an error.
bool writeVectors(int fd, std::span<iovec> vectors, uint64_t& offset) {
    while (!vectors.empty()) {
        const ssize_t done =
            ::pwritev(fd, vectors.data(), static_cast<int>(vectors.size()), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        offset += static_cast<uint64_t>(done);
        for (auto left = static_cast<size_t>(done); !vectors.empty();) {
            iovec& first = vectors.front();
            if (left < first.iov_len) {
                first.iov_base = static_cast<uint8_t*>(first.iov_base) + left;
                first.iov_len -= left;
                break;
            }
            left -= first.iov_len;
            vectors = vectors.subspan(1);
        }
    }
    return true;
}

} // namespace

DownloadFile::DownloadFile(int fd, std::string path, uint64_t size, uint64_t device, uint64_t inode, bool regular)
    : _fd(fd),
      _path(std::move(path)),
      _openedSize(size),
      _device(device),
      _inode(inode),
      _regular(regular),
      _bufferedAt(size) {}

DownloadFile::~DownloadFile() { close(); }

std::shared_ptr<DownloadFile> DownloadFile::create(const std::string& path, std::string& error) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt > 0) {
            error = errorText("cannot create", path);
            return nullptr;
        }
        struct stat found {};
        if (::lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode))
            return openExisting(path, error); // a device the caller named; a folder or a FIFO is refused there
        // A stale file or a planted link: the name goes, never what a link points to.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = errorText("cannot replace", path);
            return nullptr;
        }
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errorText("cannot read", path);
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<DownloadFile>(new DownloadFile(fd, path, 0, status.st_dev, status.st_ino, true));
}

std::shared_ptr<DownloadFile> DownloadFile::openExisting(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        error = errorText("cannot open", path);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<DownloadFile>(new DownloadFile(fd, path, 0, status.st_dev, status.st_ino, false));
}

std::shared_ptr<DownloadFile> DownloadFile::openToResume(const std::string& path, std::string& error) {
    // Non-blocking, so that a FIFO planted at the name is refused instead of waiting for a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return create(path, error); // nothing to resume, or a link
        error = errorText("cannot open", path);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = errorText("cannot resume", path);
        ::close(fd);
        return nullptr;
    }
    if (status.st_nlink != 1) { // a file with another name is someone else's too: never written into
        ::close(fd);
        return create(path, error);
    }
    return std::shared_ptr<DownloadFile>(
        new DownloadFile(fd, path, static_cast<uint64_t>(status.st_size), status.st_dev, status.st_ino, true));
}

bool DownloadFile::_diskHoldsWhatWasWritten() {
    if (_changed || _fd < 0) return false;
    if (!_regular) return true; // a device has no size to keep
    struct stat status {};
    if (::fstat(_fd, &status) != 0 || status.st_nlink == 0 || static_cast<uint64_t>(status.st_size) != _bufferedAt)
        _changed = true;
    return !_changed;
}

bool DownloadFile::holds(uint64_t size) {
    if (size != _bufferedAt + _buffered.size()) {
        if (_regular) _changed = true;
        return false;
    }
    return _diskHoldsWhatWasWritten();
}

bool DownloadFile::writeAt(uint64_t offset, std::span<const uint8_t> bytes) {
    return writeAt(offset, Pieces(&bytes, 1));
}

bool DownloadFile::writeAt(uint64_t offset, Pieces pieces) {
    if (_changed || _fd < 0) return false;
    if (offset != _bufferedAt + _buffered.size()) {
        if (_regular) _changed = true;
        return false;
    }
    uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    if (size < DirectBytes && _buffered.size() + size <= BufferBytes) {
        _keep(pieces, 0);
        return true;
    }
    // Up to the last page boundary; the rest, less than a page, waits in the buffer.
    const uint64_t end = offset + size;
    const uint64_t boundary = _regular ? end / PageBytes * PageBytes : end;
    if (boundary <= offset) { // the buffer ends in the page these bytes end in: it is written as a whole
        if (!_writeOut({}, 0)) return false;
        _keep(pieces, 0);
        return true;
    }
    const auto count = static_cast<size_t>(boundary - offset);
    if (!_writeOut(pieces, count)) return false;
    _keep(pieces, count);
    return true;
}

void DownloadFile::_keep(Pieces pieces, size_t skip) {
    for (auto piece : pieces) {
        const size_t skipped = std::min(skip, piece.size());
        skip -= skipped;
        piece = piece.subspan(skipped);
        if (piece.empty()) continue;
        if (_buffered.capacity() < _buffered.size() + piece.size()) _buffered.reserve(BufferBytes);
        _buffered.insert(_buffered.end(), piece.begin(), piece.end());
    }
}

bool DownloadFile::_writeOut(Pieces pieces, size_t count) {
    if (!_diskHoldsWhatWasWritten()) return false;
    uint64_t offset = _bufferedAt;
    std::span<const uint8_t> buffered(_buffered);
    size_t next = 0; // the first piece not yet gathered
    for (;;) {
        // The buffer first, then the pieces' first `count` bytes, in as few system calls as the vectors allow.
        std::array<iovec, MaxWritePieces> vectors{};
        int used = 0;
        if (!buffered.empty()) {
            vectors[used++] = {const_cast<uint8_t*>(buffered.data()), buffered.size()};
            buffered = {};
        }
        for (; next < pieces.size() && count > 0 && used < static_cast<int>(vectors.size()); ++next) {
            const auto piece = pieces[next].first(std::min(count, pieces[next].size()));
            count -= piece.size();
            if (!piece.empty()) vectors[used++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        }
        if (used == 0) break;
        if (!writeVectors(_fd, std::span(vectors.data(), static_cast<size_t>(used)), offset)) {
            _writeFailed = true;
            return false;
        }
    }
    _bufferedAt = offset;
    _buffered.clear();
    return true;
}

bool DownloadFile::flush() {
    if (_buffered.empty()) return !_changed;
    return _writeOut({}, 0);
}

bool DownloadFile::cutTo(uint64_t size) {
    if (_changed || _fd < 0) return false;
    const uint64_t kept = std::min(size, _bufferedAt); // what stays of the bytes on the disk
    if (_regular) {
        // Anything but the bytes written, and what a failed write of ours may have added, is someone else's
        // change: a file cut shorter is never grown back with zeros.
        struct stat status {};
        const bool named = ::fstat(_fd, &status) == 0 && status.st_nlink != 0;
        const auto onDisk = static_cast<uint64_t>(status.st_size);
        if (!named || onDisk < _bufferedAt || (onDisk > _bufferedAt && !_writeFailed)) {
            _changed = true;
            return false;
        }
        if (onDisk != kept && ::ftruncate(_fd, static_cast<off_t>(kept)) != 0) return false;
        _writeFailed = false;
    } else if (::ftruncate(_fd, static_cast<off_t>(kept)) != 0) {
        return false;
    }
    if (size < _bufferedAt) {
        _buffered.clear();
        _bufferedAt = size;
    } else {
        _buffered.resize(static_cast<size_t>(std::min<uint64_t>(_buffered.size(), size - _bufferedAt)));
    }
    return true;
}

bool DownloadFile::isAt(const std::string& path) const {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_dev == _device && status.st_ino == _inode;
}

bool DownloadFile::close() {
    if (_fd < 0) return true;
    const bool flushed = _buffered.empty() || flush();
    _buffered = {};
    const int closed = ::close(_fd);
    _fd = -1;
    return flushed && closed == 0;
}

} // namespace libkavro
