// The tool service's file utilities: Exif summaries, cached metadata, ratings, previews and file names.
#include "db/ToolServiceImpl.h"

#include "files/EmbeddedJpg.h"
#include "files/Exif.h"
#include "files/MediaUtils.h"
#include "files/MetadataLoading.h"
#include "foundation/Logging.h"

#include <filesystem>
#include <regex>

namespace libkavro {

namespace {

// Flattens the parsed tags into plain fields. A missing text becomes "" and a missing number 0, so
// the summary cannot tell an absent tag from one that really holds that value.
ExifInfo summarise(const ExifResult& exif) {
    ExifInfo info;
    info.make = exif.make.value_or("");
    info.model = exif.model.value_or("");
    info.lensMake = exif.lensMake.value_or("");
    info.lensModel = exif.lensModel.value_or("");
    info.iso = static_cast<int32_t>(exif.composed.iso.value_or(0));
    // Kept as a fraction, so 1/250 stays exact; without the tag the field keeps its own default.
    if (exif.exposureTime) {
        info.exposureTime = {exif.exposureTime->numerator, exif.exposureTime->denominator};
    }
    info.aperture = static_cast<float>(exif.composed.fNumber.value_or(0));
    info.exposureBias = static_cast<float>(exif.composed.exposureBias.value_or(0));
    // Only a rating above 0 counts: a missing rating, 0 and a negative one all give false.
    info.rated = exif.xmp.rating.value_or(0) > 0;
    info.dateTimeOriginal = exif.dateTimeOriginal.value_or("");
    info.dateTime = exif.composed.dateTimeOriginal.value_or("");
    info.orientation = MediaUtils::lookupExifOrientation(exif.orientation);
    info.width = static_cast<int32_t>(exif.pixelXDimension.value_or(0));
    info.height = static_cast<int32_t>(exif.pixelYDimension.value_or(0));
    info.location = geolocationFromExif(exif);
    info.embeddedJpgs = embeddedJpgsFromExif(exif);
    return info;
}

} // namespace

std::optional<ExifInfo> ToolServiceImpl::getExifInfoFromPath(const std::string& path) {
    const Exif exif(path);
    if (!exif.loaded) {
        logMessage(LogLevel::ERROR, "ToolServiceImpl::getExifInfoFromPath: failed to load exif from " + path,
                   DefaultLogTag);
        return std::nullopt;
    }
    return summarise(exif.result);
}

// Unlike the path variant this does not test `loaded`, so the optional always holds a summary.
std::optional<ExifInfo> ToolServiceImpl::getExifInfoFromBytes(const std::vector<uint8_t>& bytes) {
    const Exif exif(bytes);
    return summarise(exif.result);
}

Result ToolServiceImpl::extractEmbeddedJpeg(const std::string& source, const std::string& output) {
    return extractLargestEmbeddedJpg(source, output);
}

bool ToolServiceImpl::setImageRating(const std::string& path, int rating) {
    // The writer takes the low byte of the rating: 256 would become 0, so such values stop here.
    if (rating < 0 || rating > 255) {
        logMessage(LogLevel::ERROR,
                   "Exif: invalid rating " + std::to_string(rating) + ", only values 0-5 are supported", DefaultLogTag);
        return false;
    }
    // The check above makes this cast lossless. The tool folder and the store go along because the
    // writer needs a place for its temporary copy and the folders it may write in.
    return MediaUtils::setImageRating(path, static_cast<uint8_t>(rating), _folder, _store);
}

std::optional<Metadata> ToolServiceImpl::loadMetadataFromPath(const std::string& path) {
    {
        std::lock_guard lock(_metadataCacheMutex);
        if (const auto* cached = _metadataCache.lookup(path)) {
            // `cached` points into the cache, so the copy must be made while the lock is still
            // held.
            return *cached;
        }
    }
    // Read without the lock, so that other files are served meanwhile.
    const LoadMetadataResult loaded = MediaUtils::loadMetadataFromPath(path);
    // Stays empty when loading fails, and is stored that way too, so a file that cannot be read is
    // not tried again on each call.
    std::optional<Metadata> metadata;
    if (loaded) {
        metadata = **loaded;
    }
    std::lock_guard lock(_metadataCacheMutex);
    // Another thread may have read the same file meanwhile: its answer, stored first, stays the answer.
    if (const auto* cached = _metadataCache.lookup(path)) {
        return *cached;
    }
    _metadataCache.store(path, metadata);
    return metadata;
}

std::optional<std::string> getOriginalFilename(std::string path) {
    static const std::regex cameraFileName("[A-Z]{1,2}[0-9]+\\.(?:JPG|DNG)");
    // Only the last path component is searched, so a folder with a matching name is not taken for
    // the file.
    const std::string fileName = std::filesystem::path(path).filename().string();
    std::smatch match;
    // A search, not a full match, and the leftmost hit wins: "IMGL1000123.DNG" gives
    // "GL1000123.DNG", since up to two capitals before the digits are taken. Lower-case extensions
    // do not match.
    if (std::regex_search(fileName, match, cameraFileName)) {
        return match.str(0);
    }
    return std::nullopt;
}

} // namespace libkavro
