// The files of a held folder: opened, created at a name, committed.
#include "disk/HeldFolder.h"
#include "disk/HeldFolderCalls.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace libkavro {

using namespace folder_calls;

FileDescriptor HeldFolder::openRegular(const std::string& name, int access, std::error_code& error,
                                       FileStatus* status) const {
    return _openFile(name, access, Names::One, error, status);
}

FileDescriptor HeldFolder::_openFile(const std::string& name, int access, Names names, std::error_code& error,
                                     FileStatus* status) const {
    if (!isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    const auto unfit = [names](const struct stat& found) {
        if (names == Names::One) return unfitRegular(found);
        if (S_ISREG(found.st_mode)) return std::error_code();
        return errorOf(S_ISDIR(found.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    };
    // Looked at first, so that no special file is even opened; then checked again on what was opened. A link put at
    // the name since it was followed is not followed again.
    struct stat found {};
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return {};
    }
    if ((error = unfit(found))) return {};
    FileDescriptor file(::openat(fd(), name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        error = lastError();
        return {};
    }
    if (::fstat(file.get(), &found) != 0) {
        error = lastError();
        return {};
    }
    if ((error = unfit(found))) return {};
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (status) *status = statusFrom(found);
    error.clear();
    return file;
}

NewFile HeldFolder::createFile(const std::string& name, Disposition disposition, std::error_code& error) const {
    if (!isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    if (disposition == Disposition::Replace) {
        NewFile file = createAtFreeName(name + ".tmp", error);
        if (file) file._target = name;
        return file;
    }
    for (int attempt = 0; attempt < MaxRaceTries; ++attempt) {
        NewFile file;
        file._folder = *this;
        file._name = name;
        if (disposition == Disposition::Resume) {
            FileStatus status;
            file._fd = openRegular(name, O_RDWR, error, &status);
            if (file._fd) {
                file._status = status;
                file._openedSize = status.size;
                return file;
            }
            if (error == std::errc::is_a_directory) return {};
            if (error != std::errc::no_such_file_or_directory) {
                // Judged by what is there, not by why the open failed: a fit file whose open failed for a passing
                // reason (no free descriptor, access, a read error) is a download's bytes, kept for the next try.
                struct stat found {};
                if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) {
                        error = lastError();
                        return {};
                    }
                } else if (S_ISDIR(found.st_mode)) {
                    error = errorOf(std::errc::is_a_directory);
                    return {};
                } else if (!unfitRegular(found)) {
                    return {};
                } else if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                    // A link, a second name of a file or a special file: no download of ours; it goes as itself.
                    error = lastError();
                    return {};
                }
            }
        }
        file._fd =
            FileDescriptor(::openat(fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file._fd) {
            error = lastError();
            if (disposition == Disposition::Resume && errno == EEXIST) continue; // made meanwhile: resumed next
            return {};
        }
        file._made = true;
        struct stat found {};
        if (::fstat(file._fd.get(), &found) != 0) {
            error = lastError();
            return {};
        }
        file._status = statusFrom(found);
        error.clear();
        return file;
    }
    error = errorOf(std::errc::resource_unavailable_try_again);
    return {};
}

NewFile HeldFolder::createAtFreeName(const std::string& name, std::error_code& error) const {
    for (int attempt = 0; attempt < MaxFreeNames; ++attempt) {
        NewFile file = createFile(attempt == 0 ? name : name + "." + std::to_string(attempt), Disposition::New, error);
        if (file || error != std::errc::file_exists) return file;
    }
    return {};
}

NewFile::~NewFile() { discard(); }

NewFile::NewFile(NewFile&& other) noexcept
    : _folder(std::move(other._folder)),
      _fd(std::move(other._fd)),
      _name(std::move(other._name)),
      _target(std::move(other._target)),
      _openedSize(other._openedSize),
      _status(other._status),
      _made(std::exchange(other._made, false)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        discard();
        _folder = std::move(other._folder);
        _fd = std::move(other._fd);
        _name = std::move(other._name);
        _target = std::move(other._target);
        _openedSize = other._openedSize;
        _status = other._status;
        _made = std::exchange(other._made, false);
    }
    return *this;
}

FileDescriptor NewFile::releaseDescriptor() {
    _made = false;
    return std::move(_fd);
}

std::error_code NewFile::commit() {
    if (!_fd) return errorOf(std::errc::bad_file_descriptor);
    // A second descriptor keeps the file open to the end, so that a discard after a failure still knows it.
    FileDescriptor held(::fcntl(_fd.get(), F_DUPFD_CLOEXEC, 0));
    const int fd = _fd.release();
    if (::close(fd) != 0) {
        const std::error_code error = lastError();
        _fd = std::move(held);
        discard();
        return error;
    }
    if (!_target.empty()) {
        if (const std::error_code error = _folder.renameOwn(_name, _folder, _target, _status)) {
            _fd = std::move(held);
            discard();
            return error;
        }
        _name = _target;
    }
    _made = false;
    return {};
}

void NewFile::discard() {
    // Removed while still open: a file closed and deleted by someone meanwhile may hand its inode number to a new
    // file, which would then pass for this one.
    if (_made) _folder.removeIfSame(_name, _status);
    _fd.reset();
    _made = false;
}

} // namespace libkavro
