#include "disk/HeldFolder.h"
#include "files/Exif.h"
#include "files/MediaUtils.h"
#include "foundation/FileDescriptor.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace libkavro {

namespace {

void logError(const std::string& message) { LogStream::error(DefaultLogTag) << message; }

// The Exif ImageUniqueID; the reader and its file are closed again before the caller goes on.
std::optional<std::string> exifImageUniqueId(const std::string& path) {
    const Exif exif(path);
    return exif.loaded ? exif.result.imageUniqueId : std::nullopt;
}

// The file at `path` for its id tail: the application's path, whose links are the user's, but in `store` a regular
// file with one link reached through folders opened without following a link (see `HeldFolder::openHandedRegular`);
// never waited on. One open serves a whole read or write.
FileDescriptor openTailFile(const std::string& path, int access, const StoreRoot& store) {
    std::error_code error;
    FileDescriptor file = HeldFolder::openHandedRegular(path, store, access, error);
    if (!file && access == O_RDWR &&
        (error == std::errc::permission_denied || error == std::errc::read_only_file_system))
        return openTailFile(path, O_RDONLY, store);
    return file;
}

std::optional<uint64_t> sizeOf(int file) {
    struct stat status {};
    if (::fstat(file, &status) != 0) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
}

bool writeAllAt(int file, const uint8_t* bytes, size_t count, uint64_t offset) {
    while (count > 0) {
        const ssize_t done = ::pwrite(file, bytes, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

} // namespace

MediaUtils::Tail MediaUtils::_readTail(int file) {
    const auto size = sizeOf(file);
    if (!size) {
        return {Tail::READ_FAILED};
    }
    if (*size < uniqueIdTailLength) {
        return {Tail::TOO_SMALL};
    }
    std::array<char, uniqueIdTailLength> bytes{};
    if (::pread(file, bytes.data(), bytes.size(), static_cast<off_t>(*size - uniqueIdTailLength)) !=
        static_cast<ssize_t>(bytes.size())) {
        return {Tail::READ_FAILED};
    }
    // The marker alone ends about one file in 65,536 by chance; taking such a file's last bytes for a tail would
    // overwrite or cut its image data. The library writes only unique ids, so the whole form is marker and id.
    std::string id(bytes.begin() + SDKUniqueIdMarker.size(), bytes.end());
    if (!std::equal(SDKUniqueIdMarker.begin(), SDKUniqueIdMarker.end(), bytes.begin(),
                    [](uint8_t marker, char byte) { return marker == static_cast<uint8_t>(byte); }) ||
        !isUniqueId(id)) {
        return {Tail::NO_TAIL};
    }
    return {Tail::FOUND, std::move(id)};
}

MediaUtils::TailWrite MediaUtils::_writeTail(int file, const std::string& id, bool replace) {
    const auto size = sizeOf(file);
    if (!size || (replace && *size < uniqueIdTailLength)) {
        return TailWrite::WRITE_FAILED;
    }
    std::array<uint8_t, uniqueIdTailLength> tail{};
    std::copy(SDKUniqueIdMarker.begin(), SDKUniqueIdMarker.end(), tail.begin());
    std::copy(id.begin(), id.end(), tail.begin() + SDKUniqueIdMarker.size());
    if (!writeAllAt(file, tail.data(), tail.size(), replace ? *size - uniqueIdTailLength : *size)) {
        if (!replace) {
            // A part of a tail would make the file carry a broken one: cut it off again.
            [[maybe_unused]] const int ignored = ::ftruncate(file, static_cast<off_t>(*size));
        }
        return TailWrite::WRITE_FAILED;
    }
    return TailWrite::WRITTEN;
}

std::optional<std::string> MediaUtils::getSdkHeaderUniqueImageId(const std::string& path, const StoreRoot& store) {
    const FileDescriptor file = openTailFile(path, O_RDWR, store);
    Tail tail = file ? _readTail(file.get()) : Tail{Tail::CANNOT_OPEN};
    switch (tail.state) {
    case Tail::CANNOT_OPEN: logError("MediaUtils: error reading unique id - could not open file"); return std::nullopt;
    case Tail::TOO_SMALL: logError("MediaUtils: error reading unique id - file is too small"); return std::nullopt;
    case Tail::READ_FAILED: logError("MediaUtils: error reading unique id"); return std::nullopt;
    case Tail::FOUND: return std::move(tail.id);
    case Tail::NO_TAIL: break;
    }
    return _migrateAndroidUniqueId(path, file.get());
}

std::optional<std::string> MediaUtils::tryMigrateAndroidUniqueId(const std::string& path, const StoreRoot& store) {
    const FileDescriptor file = openTailFile(path, O_RDWR, store);
    return _migrateAndroidUniqueId(path, file.get());
}

std::optional<std::string> MediaUtils::_migrateAndroidUniqueId(const std::string& path, int file) {
    std::optional<std::string> id = exifImageUniqueId(path);
    if (!id || !isUniqueId(*id)) {
        return std::nullopt;
    }
    switch (file < 0 ? TailWrite::CANNOT_OPEN : _writeTail(file, *id, false)) {
    case TailWrite::CANNOT_OPEN: logError("MediaUtils: id migration failed - could not open file for writing"); break;
    case TailWrite::WRITE_FAILED: logError("MediaUtils: id migration failed"); break;
    case TailWrite::WRITTEN: LogStream::debug(DefaultLogTag) << "MediaUtils: successful id migration ✅"; break;
    }
    return id;
}

namespace {

// Whether `id` may become a tail; logs why not.
bool isTailId(const std::string& id) {
    if (id.size() != MediaUtils::uniqueIdLength) {
        logError("MediaUtils: error setting unique id - value has the wrong length");
        return false;
    }
    if (!MediaUtils::isUniqueId(id)) {
        // Any other id would make a tail that reads as none, and the next write would append another.
        logError("MediaUtils: error setting unique id - value is not a unique id");
        return false;
    }
    return true;
}

} // namespace

bool MediaUtils::setSdkHeaderUniqueImageId(int file, const std::string& id) {
    if (!isTailId(id)) return false;
    const bool replace = _readTail(file).state == Tail::FOUND;
    if (_writeTail(file, id, replace) != TailWrite::WRITTEN) {
        logError("MediaUtils: error setting unique id - could not write to file");
        return false;
    }
    return true;
}

bool MediaUtils::setSdkHeaderUniqueImageId(const std::string& path, const std::string& id, const StoreRoot& store) {
    if (!isTailId(id)) return false;
    const FileDescriptor file = openTailFile(path, O_RDWR, store);
    if (!file) {
        logError("MediaUtils: error setting unique id - file does not exist");
        return false;
    }
    // Read for its migration, which may give the file a tail; then replace only a tail that is really there
    // (an id migrated without being written is no tail, and the bytes before it are image data).
    if (_readTail(file.get()).state == Tail::NO_TAIL) _migrateAndroidUniqueId(path, file.get());
    const bool replace = _readTail(file.get()).state == Tail::FOUND;
    if (_writeTail(file.get(), id, replace) != TailWrite::WRITTEN) {
        logError("MediaUtils: error setting unique id - could not write to file");
        return false;
    }
    LogStream::debug(DefaultLogTag) << "MediaUtils: wrote uniqueId " + id + " to " + path;
    return true;
}

bool MediaUtils::removeSdkHeaderUniqueImageId(const std::filesystem::path& path, const StoreRoot& store) {
    const FileDescriptor file = openTailFile(path.string(), O_RDWR, store);
    // An id that came from Exif and could not be written as a tail is no tail: nothing may be cut then.
    if (!getSdkHeaderUniqueImageId(path.string(), store) || !file || _readTail(file.get()).state != Tail::FOUND) {
        logError("MediaUtils: failed to remove header id - id not found");
        return false;
    }
    const auto size = sizeOf(file.get());
    if (!size) {
        logError("MediaUtils: failed to remove header id - could not determine file size");
        return false;
    }
    if (::ftruncate(file.get(), static_cast<off_t>(*size - uniqueIdTailLength)) != 0) {
        logError("MediaUtils: failed to remove header id - could not shorten file");
        return false;
    }
    return true;
}

std::optional<std::string> MediaUtils::getCameraUniqueImageId(const std::string& path) {
    return exifImageUniqueId(path);
}

std::optional<std::string> MediaUtils::getUniqueImageId(const std::string& path, bool useCameraIds,
                                                        const StoreRoot& store) {
    std::optional<std::string> header = getSdkHeaderUniqueImageId(path, store);
    if (!useCameraIds) {
        return header;
    }
    std::optional<std::string> camera = getCameraUniqueImageId(path);
    if (header && camera) {
        removeSdkHeaderUniqueImageId(path, store);
        return camera;
    }
    if (header) {
        LogStream::warn(DefaultLogTag) << "MediaUtils: we are using camera unique ids and the file has a header id, "
                                          "but we can't migrate because the camera unique id is missing - "
                                          "returning header id";
        return header;
    }
    return camera;
}

std::optional<uint8_t> MediaUtils::getImageRating(const std::string& path) {
    const Exif exif(path);
    if (!exif.loaded || !exif.result.xmp.rating) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*exif.result.xmp.rating);
}

bool MediaUtils::setImageRating(const std::string& path, uint8_t rating, std::optional<std::string> tempDirectory,
                                const StoreRoot& store) {
    Exif exif(path);
    if (!exif.loaded) {
        logError("setImageRating: could not find valid exif information in file");
        return false;
    }
    return exif.setImageRating(static_cast<int8_t>(rating), std::move(tempDirectory), store);
}

} // namespace libkavro
