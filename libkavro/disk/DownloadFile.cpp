/*
 * Writes a download to disk strictly from front to back while watching that the file stays its
 * own. Bytes up to _bufferedAt are on disk and _buffered holds those that follow, so the next
 * write must start at the sum of the two. Before a write goes out, the size on disk is compared
 * with _bufferedAt; a mismatch sets _changed, which nothing here clears and which stops further
 * writes. Renames and removals go through the held folder and the recorded device and inode. After
 * a failed write, cutTo must come next, since it alone accepts the extra bytes such a write may
 * have left.
 */
#include "disk/DownloadFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

std::string errorText(const std::string& what, const std::string& path, const std::error_code& error) {
    return what + " " + path + ": " + error.message();
}

// Writes every byte of `vectors` from `offset`, which ends past them; false on an error, with its number in
// `error`.
bool writeVectors(int fd, std::span<iovec> vectors, uint64_t& offset, int& error) {
    while (!vectors.empty()) {
        // pwritev may write less than asked, so the loop goes on with what is left. The entries of
        // `vectors` are changed in place and cannot be used again by the caller.
        const ssize_t done =
            ::pwritev(fd, vectors.data(), static_cast<int>(vectors.size()), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // A result of 0 sets no errno and would repeat forever, so it is reported as EIO.
            error = done < 0 ? errno : EIO;
            return false;
        }
        offset += static_cast<uint64_t>(done);
        // Steps over what was written. With parts of 100 and 200 bytes and 150 written, the first
        // part is dropped and the second moves on by 50, leaving 150.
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

// Takes over the descriptor. A regular file starts with its present size counted as written, so a
// resumed file of 10,000 bytes expects its first write at offset 10,000; a device starts at 0.
DownloadFile::DownloadFile(HeldFolder folder, std::string name, FileDescriptor fd, std::string path,
                           const FileStatus& status, bool regular, StoreRoot store)
    : _folder(std::move(folder)),
      _name(std::move(name)),
      _store(std::move(store)),
      _fd(fd.release()),
      _path(std::move(path)),
      _openedSize(regular ? status.size : 0),
      _status(status),
      _regular(regular),
      _bufferedAt(_openedSize) {}

DownloadFile::~DownloadFile() { close(); }

std::shared_ptr<DownloadFile> DownloadFile::create(const StoreRoot& store, const std::string& path,
                                                   std::string& error) {
    std::string name;
    std::error_code code;
    HeldFolder folder = store.openParentOf(path, name, code);
    if (!folder.valid()) {
        error = errorText("cannot create", path, code);
        return nullptr;
    }
    struct stat found {};
    // The entry itself is examined, not what a link points to, so a symbolic link to a device does
    // not take this branch.
    if (::fstatat(folder.fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode))) {
        // A device the caller named: opened as it is, never waited on.
        FileDescriptor device(::openat(folder.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!device || ::fstat(device.get(), &opened) != 0) {
            error = errorText("cannot open", path, std::error_code(errno, std::generic_category()));
            return nullptr;
        }
        FileStatus status;
        status.device = static_cast<uint64_t>(opened.st_dev);
        status.inode = static_cast<uint64_t>(opened.st_ino);
        return std::shared_ptr<DownloadFile>(
            new DownloadFile(std::move(folder), name, std::move(device), path, status, false, store));
    }
    NewFile file = folder.createAtFreeName(name, code);
    if (!file) {
        error = errorText("cannot create", path, code);
        return nullptr;
    }
    // The free name may differ from the one asked for, so the path is rebuilt from the name really
    // taken.
    const std::string chosen = (std::filesystem::path(path).parent_path() / file.name()).string();
    // Status and name are copied before the call below, which takes the descriptor out of `file`
    // and whose arguments have no fixed order of evaluation.
    const FileStatus status = file.status();
    std::string chosenName = file.name();
    return std::shared_ptr<DownloadFile>(new DownloadFile(std::move(folder), std::move(chosenName),
                                                          file.releaseDescriptor(), chosen, status, true, store));
}

// Keeps the given name instead of looking for a free one, since the existing bytes are to be
// continued. When the folder cannot be opened, the empty NewFile leads to the same error return,
// with `code` already set.
std::shared_ptr<DownloadFile> DownloadFile::openToResume(const StoreRoot& store, const std::string& path,
                                                         std::string& error) {
    std::string name;
    std::error_code code;
    HeldFolder folder = store.openParentOf(path, name, code);
    NewFile file = folder.valid() ? folder.createFile(name, Disposition::Resume, code) : NewFile();
    if (!file) {
        error = errorText("cannot resume", path, code);
        return nullptr;
    }
    const FileStatus status = file.status();
    return std::shared_ptr<DownloadFile>(
        new DownloadFile(std::move(folder), std::move(name), file.releaseDescriptor(), path, status, true, store));
}

std::shared_ptr<DownloadFile> DownloadFile::adopt(NewFile file, std::string path) {
    HeldFolder folder = file.folder();
    std::string name = file.name();
    const FileStatus status = file.status();
    return std::shared_ptr<DownloadFile>(
        new DownloadFile(std::move(folder), std::move(name), file.releaseDescriptor(), std::move(path), status, true));
}

// Looks in the folder held open since the file was opened, so it still finds the file if that
// folder has itself been moved. Device and inode must both match, because an inode number is
// unique only within its device.
bool DownloadFile::isAtItsName() const {
    struct stat found {};
    return ::fstatat(_folder.fd(), _name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<uint64_t>(found.st_dev) == _status.device &&
           static_cast<uint64_t>(found.st_ino) == _status.inode;
}

// Walks the stored path again, unlike isAtItsName, and so notices when a folder on the way was
// renamed or replaced.
bool DownloadFile::isAtItsPath() const {
    std::string name;
    std::error_code error;
    const HeldFolder named = HeldFolder::openParentOf(_path, name, error);
    FileStatus found;
    return named.valid() && !named.statusOf(name, found) && !found.isFolder() && found.sameFile(_status);
}

std::error_code DownloadFile::moveTo(const std::string& destination) {
    const std::filesystem::path target(destination);
    std::string targetName;
    std::error_code error;
    // Within the same parent the held folder is used again, so the move stays in that folder even
    // if its path now leads elsewhere. Another parent is opened through the store, and a failure
    // there returns before anything has changed.
    HeldFolder targetFolder = target.parent_path() == std::filesystem::path(_path).parent_path()
                                  ? _folder
                                  : _store.openParentOf(target, targetName, error);
    if (error) return error;
    return _renameInto(std::move(targetFolder), target.filename().string(), destination);
}

std::error_code DownloadFile::renameTo(const std::string& name) {
    return _renameInto(_folder, name, (std::filesystem::path(_path).parent_path() / name).string());
}

std::error_code DownloadFile::_renameInto(HeldFolder folder, const std::string& name, const std::string& path) {
    // Only this very file takes the name: another's file put at ours meanwhile stays where it is, never answered.
    const std::error_code error = _folder.renameOwn(_name, folder, name, _status);
    if (error == std::errc::file_exists || error == std::errc::no_such_file_or_directory) {
        _changed = true;
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) return error;
    // Folder, name and path change together and only after the rename succeeded, so a failed one
    // leaves the object describing the old place.
    _folder = std::move(folder);
    _name = name;
    _path = path;
    return {};
}

std::error_code DownloadFile::removeOwn() {
    const std::error_code error = _folder.removeIfSame(_name, _status);
    // The descriptor kept by close() would hold the removed file's space, so it is let go once the
    // name is gone.
    if (!error) _kept.reset();
    return error;
}

bool DownloadFile::_diskHoldsWhatWasWritten() {
    if (_changed || _fd < 0) return false;
    if (!_regular) return true; // a device has no size to keep
    struct stat status {};
    // A link count of 0 means the file was deleted while open: writes would still succeed but be
    // lost at close. A failing fstat counts as a change too.
    if (::fstat(_fd, &status) != 0 || status.st_nlink == 0 || static_cast<uint64_t>(status.st_size) != _bufferedAt)
        _changed = true;
    return !_changed;
}

// `size` counts the waiting bytes as well: with 8192 on disk and 100 in the buffer only 8292 is
// right. For a regular file a wrong size is remembered as a change, so this is more than a query.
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
    // There is no seeking: a gap or an overlap is refused, and for a regular file it also ends all
    // later writes.
    if (offset != _bufferedAt + _buffered.size()) {
        if (_regular) _changed = true;
        return false;
    }
    uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    // Small writes only gather in memory, so true does not yet mean that the bytes reached the
    // file; an error may show up in a later write, flush or close.
    if (size < DirectBytes && _buffered.size() + size <= BufferBytes) {
        _keep(pieces, 0);
        return true;
    }
    // Up to the last page boundary; the rest, less than a page, waits in the buffer.
    const uint64_t end = offset + size;
    // For example, 10,000 bytes at offset 6000 end at 16,000. The last boundary before that is
    // 12,288, so 6288 bytes are written now and 3712 wait. A device has no such boundary and takes
    // everything.
    const uint64_t boundary = _regular ? end / PageBytes * PageBytes : end;
    // For example, 1000 bytes at offset 5000 end at 6000, whose boundary 4096 lies before the
    // offset. Without this branch the subtraction below would wrap to a huge count.
    if (boundary <= offset) { // the buffer ends in the page these bytes end in: it is written as a whole
        if (!_writeOut({}, 0)) return false;
        _keep(pieces, 0);
        return true;
    }
    const auto count = static_cast<size_t>(boundary - offset);
    if (!_writeOut(pieces, count)) return false;
    // _writeOut has emptied the buffer and moved _bufferedAt to the boundary, so the remainder
    // starts exactly there.
    _keep(pieces, count);
    return true;
}

// `skip` runs across the pieces: with pieces of 3000 and 5000 bytes and a skip of 4000, the first
// is passed over and the last 4000 bytes of the second are kept.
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

// Writes the buffer and the first `count` bytes of the pieces, all or nothing as far as the
// object's state goes: _bufferedAt and _buffered change only after the last byte is out. A failure
// may still have lengthened the file, which _writeFailed records for cutTo.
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
            // iovec has no const form; pwritev only reads from the memory, so the cast changes
            // nothing.
            vectors[used++] = {const_cast<uint8_t*>(buffered.data()), buffered.size()};
            buffered = {};
        }
        // With a full buffer and 100 pieces, the first round takes the buffer and 63 pieces and
        // the second the other 37. `next` and `count` carry over between rounds.
        for (; next < pieces.size() && count > 0 && used < static_cast<int>(vectors.size()); ++next) {
            const auto piece = pieces[next].first(std::min(count, pieces[next].size()));
            count -= piece.size();
            if (!piece.empty()) vectors[used++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        }
        if (used == 0) break;
        int error = 0;
        if (!writeVectors(_fd, std::span(vectors.data(), static_cast<size_t>(used)), offset, error)) {
            _writeFailed = true;
            // The first error is kept, as later ones are often only its consequences.
            if (!_writeError) _writeError = std::error_code(error, std::generic_category());
            return false;
        }
    }
    _bufferedAt = offset;
    _buffered.clear();
    return true;
}

bool DownloadFile::flush() {
    // Nothing is waiting, so the disk is not examined here; only a change already noticed gives
    // false. Otherwise the whole buffer goes out, even if it ends inside a page. The data reaches
    // the kernel and is not forced to the medium.
    if (_buffered.empty()) return !_changed;
    return _writeOut({}, 0);
}

// Shortens only, never extends. With 8192 bytes on disk and 100 waiting, cutting to 5000 truncates
// the file and drops the buffer, 8200 keeps 8 waiting bytes, and 9000 leaves all 8292.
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
        // The surplus of the failed write is gone, so from here on extra bytes count as a foreign
        // change again.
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

// May be called repeatedly, as the destructor does; once closed it returns true. Bytes that cannot
// be flushed are dropped, and false tells of it.
bool DownloadFile::close() {
    if (_fd < 0) return true;
    const bool flushed = _buffered.empty() || flush();
    _buffered = {};
    // The duplicate keeps the inode in use after closing, so its number cannot pass to a new file
    // and the identity checks for renaming and removing stay meaningful.
    if (_regular) _kept = FileDescriptor(::fcntl(_fd, F_DUPFD_CLOEXEC, 0));
    // close itself can report a delayed write error, so its result counts. The descriptor is given
    // up even then, because a second close could hit a number already in use again.
    const int closed = ::close(_fd);
    if (closed != 0 && !_writeError) _writeError = std::error_code(errno, std::generic_category());
    _fd = -1;
    return flushed && closed == 0;
}

} // namespace libkavro
