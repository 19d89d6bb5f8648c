#include "files/ReplacementFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libkavro {

namespace {

constexpr size_t copyChunk = 64 * 1024;

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The permissions of the regular file at `name`, given to `fd`; nothing for anything else there.
void takePermissions(const HeldFolder& folder, const std::string& name, int fd) {
    FileStatus target;
    if (!folder.statusOf(name, target) && target.isRegular()) ::fchmod(fd, static_cast<mode_t>(target.mode & 07777));
}

} // namespace

ReplacementFile::ReplacementFile(std::filesystem::path target, const std::filesystem::path& preferred,
                                 HeldFolder::Links links, const StoreRoot& store) {
    std::error_code error;
    _targetFolder = HeldFolder::openParentOf(target, _targetName, error, links, store);
    if (_targetFolder.valid()) {
        if (preferred == target) {
            _replacing = true;
            _file = _targetFolder.createFile(_targetName, Disposition::Replace, error);
        } else if (preferred.parent_path() == target.parent_path()) {
            _file = _targetFolder.createAtFreeName(preferred.filename().string(), error);
        } else {
            // The caller's own folder for temporary copies, as it names it.
            const HeldFolder elsewhere = HeldFolder::openRoot(preferred.parent_path(), error);
            if (elsewhere.valid()) _file = elsewhere.createAtFreeName(preferred.filename().string(), error);
        }
    }
    if (_file) {
        _tempPath = _file.folder().path() / _file.name();
    } else {
        _createError = error ? error : std::make_error_code(std::errc::io_error);
    }
}

bool ReplacementFile::write(std::span<const uint8_t> bytes) {
    if (!_file || _failed) return false;
    if (!writeAll(_file.fd(), bytes.data(), bytes.size())) _failed = true;
    return !_failed;
}

bool ReplacementFile::copyFrom(std::istream& in, uint64_t count) {
    std::array<char, copyChunk> buffer;
    while (count > 0) {
        const auto want = static_cast<std::streamsize>(std::min<uint64_t>(count, buffer.size()));
        in.read(buffer.data(), want);
        const auto got = in.gcount();
        if (!write({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got)})) return false;
        if (got != want) return false;
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

std::error_code ReplacementFile::commit() {
    // Made never, or committed or failed already: no second answer of success.
    if (!_file) return _createError ? _createError : std::make_error_code(std::errc::bad_file_descriptor);
    if (_failed) return std::make_error_code(std::errc::io_error);
    takePermissions(_targetFolder, _targetName, _file.fd());
    // At the target's own temporary name, the new file's commit is the rename over the target.
    if (_replacing) return _file.commit();
    const HeldFolder folder = _file.folder();
    const std::string name = _file.name();
    const FileStatus made = _file.status();
    // Closed and kept: from here on this removes it when it cannot take the target's place.
    if (const std::error_code error = _file.commit()) return error;
    // As itself: another's file put at the temporary name meanwhile never takes the target.
    std::error_code error = folder.renameOwn(name, _targetFolder, _targetName, made);
    if (!error) return {};
    if (error == std::errc::cross_device_link) error = _copyBesideTarget(folder, name);
    folder.removeIfSame(name, made);
    return error;
}

std::error_code ReplacementFile::_copyBesideTarget(const HeldFolder& folder, const std::string& name) {
    std::error_code error;
    const FileDescriptor in = folder.openRegular(name, O_RDONLY, error);
    if (!in) return error;
    NewFile local = _targetFolder.createFile(_targetName, Disposition::Replace, error);
    if (!local) return error;
    std::array<uint8_t, copyChunk> buffer;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {errno, std::generic_category()};
        if (got == 0) break;
        if (!writeAll(local.fd(), buffer.data(), static_cast<size_t>(got)))
            return std::make_error_code(std::errc::io_error);
    }
    takePermissions(_targetFolder, _targetName, local.fd());
    return local.commit();
}

} // namespace libkavro
