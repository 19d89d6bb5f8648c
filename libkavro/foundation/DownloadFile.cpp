#include "foundation/DownloadFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace libkavro {

namespace {

// The most pieces one gathered write takes (well below any system's IOV_MAX).
constexpr size_t MaxWritePieces = 64;

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

DownloadFile::DownloadFile(int fd, std::string path, uint64_t size, uint64_t device, uint64_t inode, bool regular)
    : _fd(fd), _path(std::move(path)), _openedSize(size), _device(device), _inode(inode), _regular(regular) {}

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

bool DownloadFile::holds(uint64_t size) {
    if (_changed) return false;
    if (!_regular) return _fd >= 0; // a device has no size to keep
    struct stat status {};
    if (_fd < 0 || ::fstat(_fd, &status) != 0 || status.st_nlink == 0 || static_cast<uint64_t>(status.st_size) != size)
        _changed = true;
    return !_changed;
}

bool DownloadFile::writeAt(uint64_t offset, std::span<const uint8_t> bytes) {
    return writeAt(offset, std::span<const std::span<const uint8_t>>(&bytes, 1));
}

bool DownloadFile::writeAt(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
    if (!holds(offset)) return false;
    size_t next = 0;    // the first piece not yet written whole
    size_t written = 0; // how much of it is
    while (next < pieces.size()) {
        std::array<iovec, MaxWritePieces> vectors{};
        int count = 0;
        for (size_t i = next; i < pieces.size() && count < static_cast<int>(vectors.size()); ++i) {
            const auto piece = pieces[i].subspan(i == next ? written : 0);
            if (!piece.empty()) vectors[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        }
        if (count == 0) break;
        const ssize_t done = ::pwritev(_fd, vectors.data(), count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        offset += static_cast<uint64_t>(done);
        for (auto left = static_cast<size_t>(done); next < pieces.size();) {
            const size_t rest = pieces[next].size() - written;
            if (left < rest) {
                written += left;
                break;
            }
            left -= rest;
            ++next;
            written = 0;
        }
    }
    return true;
}

bool DownloadFile::cutTo(uint64_t size) {
    if (_changed || _fd < 0) return false;
    return ::ftruncate(_fd, static_cast<off_t>(size)) == 0;
}

bool DownloadFile::isAt(const std::string& path) const {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_dev == _device && status.st_ino == _inode;
}

bool DownloadFile::close() {
    if (_fd < 0) return true;
    const int closed = ::close(_fd);
    _fd = -1;
    return closed == 0;
}

} // namespace libkavro
