#include "files/Exif.h"
#include "files/MediaUtils.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace libkavro {

namespace {

void logError(const std::string& message) { LogStream::error(DefaultLogTag) << message; }

// The Exif ImageUniqueID; the reader and its file are closed again before the caller goes on.
std::optional<std::string> exifImageUniqueId(const std::string& path) {
    const Exif exif(path);
    return exif.loaded ? exif.result.imageUniqueId : std::nullopt;
}

} // namespace

MediaUtils::Tail MediaUtils::_readTail(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return {Tail::CANNOT_OPEN};
    }
    const std::streamoff size = file.tellg();
    if (size < 0) {
        return {Tail::READ_FAILED};
    }
    if (size < static_cast<std::streamoff>(uniqueIdTailLength)) {
        return {Tail::TOO_SMALL};
    }
    std::array<char, uniqueIdTailLength> bytes{};
    file.seekg(size - static_cast<std::streamoff>(uniqueIdTailLength));
    if (!file.read(bytes.data(), bytes.size())) {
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

MediaUtils::TailWrite MediaUtils::_writeTail(const std::string& path, const std::string& id, bool replace) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        return TailWrite::CANNOT_OPEN;
    }
    file.seekp(0, std::ios::end);
    const std::streamoff size = file.tellp();
    const auto tailLength = static_cast<std::streamoff>(uniqueIdTailLength);
    if (size < 0 || (replace && size < tailLength)) {
        return TailWrite::WRITE_FAILED;
    }
    if (replace) {
        file.seekp(size - tailLength);
    }
    file.write(reinterpret_cast<const char*>(SDKUniqueIdMarker.data()), SDKUniqueIdMarker.size());
    file.write(id.data(), static_cast<std::streamsize>(id.size()));
    file.close();
    if (file.fail()) {
        if (!replace) {
            // A part of a tail would make the file carry a broken one: cut it off again.
            std::error_code ignored;
            std::filesystem::resize_file(path, static_cast<uintmax_t>(size), ignored);
        }
        return TailWrite::WRITE_FAILED;
    }
    return TailWrite::WRITTEN;
}

std::optional<std::string> MediaUtils::getSdkHeaderUniqueImageId(const std::string& path) {
    Tail tail = _readTail(path);
    switch (tail.state) {
    case Tail::CANNOT_OPEN: logError("MediaUtils: error reading unique id - could not open file"); return std::nullopt;
    case Tail::TOO_SMALL: logError("MediaUtils: error reading unique id - file is too small"); return std::nullopt;
    case Tail::READ_FAILED: logError("MediaUtils: error reading unique id"); return std::nullopt;
    case Tail::FOUND: return std::move(tail.id);
    case Tail::NO_TAIL: break;
    }
    return tryMigrateAndroidUniqueId(path);
}

std::optional<std::string> MediaUtils::tryMigrateAndroidUniqueId(const std::string& path) {
    std::optional<std::string> id = exifImageUniqueId(path);
    if (!id || !isUniqueId(*id)) {
        return std::nullopt;
    }
    switch (_writeTail(path, *id, false)) {
    case TailWrite::CANNOT_OPEN: logError("MediaUtils: id migration failed - could not open file for writing"); break;
    case TailWrite::WRITE_FAILED: logError("MediaUtils: id migration failed"); break;
    case TailWrite::WRITTEN: LogStream::debug(DefaultLogTag) << "MediaUtils: successful id migration ✅"; break;
    }
    return id;
}

bool MediaUtils::setSdkHeaderUniqueImageId(const std::string& path, const std::string& id) {
    if (id.size() != uniqueIdLength) {
        logError("MediaUtils: error setting unique id - value has the wrong length");
        return false;
    }
    if (!isUniqueId(id)) {
        // Any other id would make a tail that reads as none, and the next write would append another.
        logError("MediaUtils: error setting unique id - value is not a unique id");
        return false;
    }
    if (!std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)) {
        logError("MediaUtils: error setting unique id - file does not exist");
        return false;
    }
    // Read for its migration, which may give the file a tail; then replace only a tail that is really there
    // (an id migrated without being written is no tail, and the bytes before it are image data).
    getSdkHeaderUniqueImageId(path);
    const bool replace = _readTail(path).state == Tail::FOUND;
    if (_writeTail(path, id, replace) != TailWrite::WRITTEN) {
        logError("MediaUtils: error setting unique id - could not write to file");
        return false;
    }
    LogStream::debug(DefaultLogTag) << "MediaUtils: wrote uniqueId " + id + " to " + path;
    return true;
}

bool MediaUtils::removeSdkHeaderUniqueImageId(const std::filesystem::path& path) {
    // An id that came from Exif and could not be written as a tail is no tail: nothing may be cut then.
    if (!getSdkHeaderUniqueImageId(path.string()) || _readTail(path.string()).state != Tail::FOUND) {
        logError("MediaUtils: failed to remove header id - id not found");
        return false;
    }
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        logError("MediaUtils: failed to remove header id - could not determine file size");
        return false;
    }
    std::filesystem::resize_file(path, size - uniqueIdTailLength, error);
    if (error) {
        logError("MediaUtils: failed to remove header id - could not shorten file");
        return false;
    }
    return true;
}

std::optional<std::string> MediaUtils::getCameraUniqueImageId(const std::string& path) {
    return exifImageUniqueId(path);
}

std::optional<std::string> MediaUtils::getUniqueImageId(const std::string& path, bool useCameraIds) {
    std::optional<std::string> header = getSdkHeaderUniqueImageId(path);
    if (!useCameraIds) {
        return header;
    }
    std::optional<std::string> camera = getCameraUniqueImageId(path);
    if (header && camera) {
        removeSdkHeaderUniqueImageId(path);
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

bool MediaUtils::setImageRating(const std::string& path, uint8_t rating, std::optional<std::string> tempDirectory) {
    Exif exif(path);
    if (!exif.loaded) {
        logError("setImageRating: could not find valid exif information in file");
        return false;
    }
    return exif.setImageRating(static_cast<int8_t>(rating), std::move(tempDirectory));
}

} // namespace libkavro
