// The media service's cached files: a file's cache path, rotating, cropping and writing a cached image, and the
// file whose Exif stands for an object.
#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ServingThread.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaServiceImpl.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"
#include "settings/InternalResultCallback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

// Null-safe by steps: the file service must still be alive, the id catalogued and the format among
// the object's files, each miss ending in no path. Only the two lookups log a warning, since a
// file that is simply not cached yet is an ordinary answer.
std::optional<std::string> MediaServiceImpl::getMediaObjectFileCacheUrl(const std::string& id, FileFormat format) {
    if (!_fileService.lock()) return std::nullopt;
    const auto object = getObjectInfo(id);
    if (!object) {
        LogStream::warn(DefaultLogTag) << "MediaServiceImpl: could find media object " << id;
        return std::nullopt;
    }
    const std::optional<FileInfo> file = _catalogue.fileOf(object, format);
    if (!file) {
        LogStream::warn(DefaultLogTag) << fmt::format("MediaServiceImpl: could not find {} for media object {}",
                                                      fmt::streamed(format), id);
        return std::nullopt;
    }
    // A path says only where the file would lie. It is answered when it is not empty, the format
    // is one that may be cached and the file is there; the file's existence is tested last, after
    // the tests that need no look at the cache.
    const std::string path = getDownloadPath(*file, false);
    if (path.empty() || !MediaUtils::fileFormatIsCachable(format) || !fileExists(path)) return std::nullopt;
    return path;
}

void MediaServiceImpl::rotateCachedImage(const std::string& path, ImageOrientation orientation) {
    const auto& cropClient = _dependencies.cropClient;
    if (path.empty() || !cropClient) {
        LogStream::error(DefaultLogTag) << "Image rotation by crop client failed";
        return;
    }
    checkApplicationDelivery("the crop client"); // on the application's own thread, which called this
    // The same call as in cropCachedThumb with both margins 0, so the orientation is the one thing
    // asked for.
    const Result result = cropClient->crop(path, 0, 0, 0, 0, orientation);
    if (result.code != ResultCode::SUCCESS)
        LogStream::error(DefaultLogTag) << "Image rotation failed: " << result.message.value_or("");
}

// A full-size JPG comes first unless it is embedded in another file, then the DNG. An object with
// an embedded JPG and a DNG gives the DNG; one with the embedded JPG alone gives nothing. The
// answer is a copy made under the lock, so the caller holds no pointer into the record.
std::optional<FileInfo> MediaServiceImpl::getPreferredExifFormat(const std::shared_ptr<MediaObjectInfo>& object) {
    if (!object) return std::nullopt;
    std::lock_guard lock(_catalogue.mutex());
    if (const FileInfo* jpg = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG); jpg && !jpg->embedded)
        return *jpg;
    if (const FileInfo* dng = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_DNG)) return *dng;
    return std::nullopt;
}

void MediaServiceImpl::cropCachedThumb(const std::string& path, int32_t width, int32_t height, int64_t size,
                                       ImageOrientation orientation, uint8_t margin) {
    const auto& cropClient = _dependencies.cropClient;
    if (path.empty() || !cropClient) {
        LogStream::error(DefaultLogTag) << "Cropping failed: necessary information is missing";
        return;
    }
    // One matching side or an unknown size is enough: 160x90 is cropped, and so is 320x240 with
    // size 0, while 320x240 with size 5000 is refused with the error below.
    if (width == 160 || height == 120 || size <= 0) {
        checkApplicationDelivery("the crop client"); // reached through the door: see `CropClient`
        const Result result = cropClient->crop(path, margin, margin, 0, 0, orientation);
        if (result.code != ResultCode::SUCCESS)
            LogStream::error(DefaultLogTag) << "Cropping failed: " << result.message.value_or("UNKNOWN");
        return;
    }
    LogStream::error(DefaultLogTag) << "Cropping failed: thumbnail does not match expected dimensions of 160x120";
}

} // namespace libkavro
