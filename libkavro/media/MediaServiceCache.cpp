// The media service's cached files: preloads of many objects, a file's cache path, rotating a cached image and
// writing one.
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

namespace {

// One preload's count of answers: results come from the calling thread and the worker, possibly at once; each is
// counted once and the last answers the caller, once.
class PreloadAggregate {
public:
    PreloadAggregate(uint64_t total, std::shared_ptr<ResultCallback> callback)
        : _total(total), _callback(std::move(callback)) {}

    void add(const Result& result) {
        uint64_t failed = 0;
        {
            std::lock_guard lock(_mutex);
            ++_done;
            if (result.code != ResultCode::SUCCESS) ++_failed;
            if (_done != _total) return;
            failed = _failed;
        }
        LogStream::debug(DefaultLogTag) << "Finished preloading " << _total << " images, " << failed
                                        << " images failed to download.";
        answerThroughDoor(_callback, failed > 0 ? Result(ResultCode::OPERATION_FAILED, makeResultPayload())
                                                : Result(ResultCode::SUCCESS));
    }

private:
    const uint64_t _total;
    const std::shared_ptr<ResultCallback> _callback;
    LibraryMutex _mutex; // guards `_done` and `_failed`; a leaf lock, released before the caller is answered
    uint64_t _done = 0;
    uint64_t _failed = 0;
};

} // namespace

std::shared_ptr<Task> MediaServiceImpl::preloadMediaObjectFiles(const std::vector<std::string>& ids,
                                                                const std::vector<FileFormat>& formats,
                                                                std::optional<int64_t> chunkSize, Priority priority,
                                                                std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
        return nullptr;
    }
    if (formats.empty() || (chunkSize && *chunkSize < 1)) {
        answerThroughDoor(callback, Result(ResultCode::INVALID_PARAMETER));
        return nullptr;
    }
    if (ids.empty()) { // nothing would ever answer
        answerThroughDoor(callback, Result(ResultCode::SUCCESS));
        return nullptr;
    }
    const auto aggregate = std::make_shared<PreloadAggregate>(ids.size(), std::move(callback));
    const auto each =
        std::make_shared<InternalResultCallback>([aggregate](const Result& result) { aggregate->add(result); });
    const auto task = queue->createTask(priority);
    LogStream::debug(DefaultLogTag) << "Preloading " << ids.size() << " images...";
    // The formats are chosen under the catalogue lock; the loads start after it, since a load's sub-tasks take
    // their own locks, which are never taken inside the catalogue's.
    std::vector<std::pair<std::string, FileFormat>> loads;
    size_t unavailable = 0;
    size_t unknown = 0;
    {
        std::lock_guard lock(_catalogue.mutex());
        for (const std::string& id : ids) {
            const auto object = getObjectInfo(id);
            if (!object) {
                ++unknown;
                continue;
            }
            const auto format = std::find_if(formats.begin(), formats.end(),
                                             [&](FileFormat f) { return isFileFormatAvailable(object, f); });
            if (format == formats.end()) {
                ++unavailable;
                continue;
            }
            loads.emplace_back(id, *format);
        }
    }
    for (size_t i = 0; i < unknown + unavailable; ++i)
        answerApplication(each, Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
    for (const auto& [id, format] : loads) loadMediaObject(id, format, each, false, chunkSize, task);
    if (unavailable > 0) {
        LogStream::debug(DefaultLogTag) << "Failed to preload " << unavailable
                                        << " images because the requested formats were not available.";
    }
    return task;
}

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
    const Result result = cropClient->crop(path, 0, 0, 0, 0, orientation);
    if (result.code != ResultCode::SUCCESS)
        LogStream::error(DefaultLogTag) << "Image rotation failed: " << result.message.value_or("");
}

} // namespace libkavro
