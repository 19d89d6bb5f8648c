// A connection's downloads: a load's steps, the chunked and resumable download into a ".part" file, its
// completion and progress, and the preloads of many objects.
#include "media/MediaLoads.h"
#include "connection/ConnectionServiceImpl.h"
#include "connection/EventService.h"
#include "connection/InfoService.h"
#include "disk/DownloadFile.h"
#include "disk/HeldFolder.h"
#include "files/Exif.h"
#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ServingThread.h"
#include "foundation/TimeUtils.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaServiceImpl.h"
#include "media/OwnedPart.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/CoroutineQCommand.h"
#include "queue/engine/QueueServiceImpl.h"
#include "settings/InternalResultCallback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {

// partialLoadMtx: held while one download queues its chunks (process-wide, as the media services of every
// connection share the cache folder). Taken with no other lock held; under it only the locks that building a
// request and logging take themselves.
LibraryMutex partialLoadMtx;

std::string cacheNameText(const FileInfo& file) {
    const auto name = MediaUtils::getCacheFilename(file);
    return name ? *name : "nullopt";
}

// The bytes a download may resume from at `partPath`: a regular file with one link, as a resume takes it; 0 for
// anything else, which the resume replaces.
uint64_t resumableBytes(const StoreRoot& store, const std::string& partPath) {
    std::string name;
    std::error_code error;
    const HeldFolder folder = store.openParentOf(partPath, name, error);
    FileStatus status;
    if (!folder.valid() || folder.statusOf(name, status) || !status.isRegular() || status.links != 1) return 0;
    return status.size;
}

// A download the disk refused: a full disk (or a file-size limit) is a lack of room, any other cause a write error;
// the message names the file and the system's answer.
Result writeFailure(const std::string& path, const std::error_code& error) {
    const int cause = error.value();
    const bool noRoom = cause == ENOSPC || cause == EDQUOT || cause == EFBIG;
    const std::string message = fmt::format("could not write {}: {}", path, error.message());
    LogStream::error(DefaultLogTag) << "MediaServiceImpl: " << message;
    return Result(noRoom ? ResultCode::INSUFFICIENT_CACHE_STORAGE : ResultCode::WRITE_ERROR, makeResultPayload(),
                  message);
}

// The refusal of a file the camera does not hand out in chunks; none for one it does.
std::optional<Result> refusedDownload(const FileInfo& file) {
    if (file.downloadSupported == DownloadSupported::WITH_FIRMWARE_UPDATE) {
        LogStream::debug(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: file download of {} bytes is not supported for this camera but there is a firwmare "
            "update available",
            file.size);
        return failure(ResultCode::DOWNLOAD_NOT_SUPPORTED_BUT_FIRMWARE_UPDATE_AVAILABLE);
    }
    if (file.downloadSupported == DownloadSupported::NEVER || file.size >= ChunkedDownloadLimit) {
        LogStream::debug(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: file download of {} bytes is not supported for this camera", file.size);
        return failure(ResultCode::DOWNLOAD_NOT_SUPPORTED);
    }
    return std::nullopt;
}

// Bytes at the wrong place must never be resumed from: a ".part" someone else changed goes, and the next load
// starts over.
Result discardChangedPart(DownloadFile& part, const std::string& partPath) {
    LogStream::error(DefaultLogTag) << fmt::format(
        "MediaServiceImpl: {} was changed outside this load - removing it so that the next load starts over", partPath);
    // Through the folder the ".part" was made in, and as itself: nothing a swapped folder leads to.
    part.discardBuffered();
    if (part.folder().valid()) part.folder().remove(part.name());
    return failure(ResultCode::OPERATION_FAILED);
}

// The load's answer, given once none of its progress can reach the listener after it.
void answerAfterProgress(ProgressAnswerOrder& order, const std::shared_ptr<ResultCallback>& callback,
                         const Result& result) {
    order.answer([callback, result] { answerThroughDoor(callback, result); });
}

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

MediaLoads::MediaLoads(MediaServiceImpl& service, MediaCatalogue& catalogue,
                       const std::shared_ptr<ConnectionServiceImpl>& connection,
                       std::weak_ptr<FileServiceImpl> fileService, std::weak_ptr<QueueServiceImpl> queue,
                       bool useCameraUniqueIds)
    : _service(service),
      _catalogue(catalogue),
      _connection(connection),
      _fileService(std::move(fileService)),
      _queueService(std::move(queue)),
      _useCameraUniqueIds(useCameraUniqueIds) {}

std::shared_ptr<Task> MediaLoads::loadMediaObject(const std::string& id, FileFormat format,
                                                  std::shared_ptr<ResultCallback> callback,
                                                  std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                  std::optional<Priority> priority) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    if (chunkSize && *chunkSize < 1) {
        answerThroughDoor(callback, Result(ResultCode::INVALID_PARAMETER));
        return nullptr;
    }
    const auto task = queue->createTask(priority.value_or(Priority::NORMAL));
    return _service.loadMediaObject(id, format, std::move(callback), integral, chunkSize, task);
}

std::shared_ptr<Task> MediaLoads::loadMediaObject(const std::string& id, FileFormat format,
                                                  std::shared_ptr<ResultCallback> callback,
                                                  std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                  const std::shared_ptr<TaskImpl>& task) {
    const auto queue = _queueService.lock();
    const auto connection = _connection.lock();
    if (!queue || !connection) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    if (chunkSize && *chunkSize < 1) {
        answerThroughDoor(callback, Result(ResultCode::INVALID_PARAMETER));
        return nullptr;
    }
    const bool wholeFile = integral.value_or(false);
    if (wholeFile) {
        const auto info = connection->getInfoService();
        if (!info || !info->isFeatureSupported(Feature::INTEGRAL_DOWNLOAD)) {
            LogStream::error(DefaultLogTag) << "MediaServiceImpl: integral download is not supported by this camera";
            answerThroughDoor(callback, Result(ResultCode::OPERATION_NOT_SUPPORTED));
            return nullptr;
        }
    }
    const auto object = _service.getObjectInfo(id);
    if (!object) {
        LogStream::error(DefaultLogTag) << fmt::format("MediaServiceImpl: media object id {} does not exist", id);
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    std::vector<FileFormat> infoFormats{format};
    bool patch = false;
    if (!_planLoad(id, object, format, callback, infoFormats, patch)) return nullptr;
    const auto preferred = patch ? _service.getPreferredExifFormat(object) : std::nullopt;
    if (preferred && std::find(infoFormats.begin(), infoFormats.end(), preferred->format) == infoFormats.end())
        infoFormats.push_back(preferred->format);
    const auto progress = std::make_shared<LoadProgress>();
    SubTask fileInfo = _service.makeLoadFileInfoSubTask(object, infoFormats);
    std::optional<uint64_t> chunk;
    if (chunkSize) chunk = static_cast<uint64_t>(*chunkSize);
    SubTask fetch = _service.makeLoadFileByFormatSubTask(object, format, wholeFile, chunk, progress);
    // A fetch that ended while it was built (a cache hit, a refusal) patches nothing, so needs no head.
    const auto fetchEnded = std::make_shared<std::atomic<bool>>(false);
    fetch.addResultCallback([fetchEnded](const Result&) { fetchEnded->store(true); });
    SubTask exif =
        preferred && !fetchEnded->load() ? _makeLoadExifStep(object) : SubTask::make(Result(ResultCode::SUCCESS));
    SubTask combined = combineSubTasks({forward_failures(fileInfo), forward_failures(exif), forward_all(fetch)});

    const std::weak_ptr<MediaLoads> weakSelf = weakPartOf(_service, *this);
    const auto answered = std::make_shared<std::atomic<bool>>(false);
    combined.addResultCallback(
        [weakSelf, object, format, patch, callback, answered, id, order = progress->order](const Result& result) {
            if (answered->exchange(true)) {
                LogStream::debug(DefaultLogTag)
                    << fmt::format("MediaServiceImpl: dropping a further result ({}) of the load of {} {}",
                                   fmt::streamed(result.code), id, fmt::streamed(format));
                return;
            }
            const auto self = weakSelf.lock();
            if (!self) {
                answerAfterProgress(*order, callback, result);
                return;
            }
            self->_finishLoad(object, format, patch, result, callback, *order);
        });
    return queue->executeSubTask(std::move(combined), task, QTask::Tag::NONE);
}

bool MediaLoads::_planLoad(const std::string& id, const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                           const std::shared_ptr<ResultCallback>& callback, std::vector<FileFormat>& infoFormats,
                           bool& patch) {
    patch = format == FileFormat::LARGE_THUMB;
    {
        std::lock_guard lock(_catalogue.mutex());
        const FileInfo* file = libkavro::getFileInfo(*object, format);
        if (!file) {
            LogStream::error(DefaultLogTag)
                << fmt::format("MediaServiceImpl: requested file format {} is not available for media object {}",
                               fmt::streamed(format), id);
            answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
            return false;
        }
        patch = patch || isEmbeddedJpg(*file);
        if (format == FileFormat::SMALL_THUMB || format == FileFormat::MEDIUM_THUMB) {
            if (const FileInfo* main = libkavro::getMainFileInfo(*object); main && main->format != format)
                infoFormats.push_back(main->format);
        }
    }
    return true;
}

SubTask MediaLoads::_makeLoadExifStep(const std::shared_ptr<MediaObjectInfo>& object) {
    const auto queue = _queueService.lock();
    if (!queue) return SubTask::make(failure(ResultCode::OPERATION_FAILED));
    auto [step, state] = SubTask::make({});
    const std::weak_ptr<MediaLoads> weakSelf = weakPartOf(_service, *this);
    auto generator = [weakSelf, object, state = state]() -> std::vector<std::shared_ptr<QCommand>> {
        const auto self = weakSelf.lock();
        const auto preferred = self ? self->_service.getPreferredExifFormat(object) : std::nullopt;
        if (!preferred) { // nothing left to patch from
            state->addResult(Result(ResultCode::SUCCESS));
            return {};
        }
        SubTask head = self->_service.makeLoadExifPartialSubTask(object, *preferred);
        // Results the head already holds arrive during the registration.
        const auto failed = std::make_shared<std::atomic<bool>>(false);
        head.addResultCallback([state, failed](const Result& result) {
            if (result.code != ResultCode::SUCCESS) failed->store(true);
            state->addResult(result);
        });
        // A head that cannot be had ends the load's task here, before its fetch: the load then answers this
        // failure and has fetched nothing, instead of answering it while its fetch goes on.
        if (failed->load()) throw std::runtime_error("MediaServiceImpl: no head of the file to patch from");
        return std::move(head).getCommands();
    };
    step.addCommand(queue->createQTask(std::move(generator), Priority::NORMAL, QTask::Tag::NONE));
    return step;
}

void MediaLoads::_finishLoad(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format, bool patch,
                             const Result& result, const std::shared_ptr<ResultCallback>& callback,
                             ProgressAnswerOrder& order) {
    const LoadMediaResult* loaded =
        result.code == ResultCode::SUCCESS && result.payload && result.payload->loadMediaResult
            ? &*result.payload->loadMediaResult
            : nullptr;
    // Every load answers exactly once: its clean-up steps may meet a file gone or a folder swapped, and nothing
    // they throw may leave before the answer.
    try {
        _finishLoadedFile(object, format, patch, loaded);
    } catch (const std::exception& exception) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not finish the load - " << exception.what();
    }
    bool retry = false;
    try {
        retry = shouldRetryWithLargeThumb(_connection.lock(), format, result);
    } catch (const std::exception& exception) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not finish the load - " << exception.what();
    }
    if (retry) {
        LogStream::warn(DefaultLogTag)
            << "MediaServiceImpl: could not load SmallThumb so instead trying to load LargeThumb";
        // The retry answers for this load: it starts once this load's progress can no longer be heard.
        order.answer([weakSelf = weakPartOf(_service, *this), id = object->id, callback] {
            if (const auto self = weakSelf.lock()) {
                self->_service.loadMediaObject(id, FileFormat::LARGE_THUMB, callback, std::nullopt, std::nullopt,
                                               std::nullopt);
            } else {
                answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            }
        });
        return;
    }
    answerAfterProgress(order, callback, result);
}

void MediaLoads::_finishLoadedFile(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format, bool patch,
                                   const LoadMediaResult* loaded) {
    if (loaded) {
        std::optional<FileInfo> file;
        bool favorite = false;
        {
            std::lock_guard lock(_catalogue.mutex());
            if (const FileInfo* found = libkavro::getFileInfo(*object, format)) file = *found;
            favorite = object->favorite.value_or(false);
        }
        const bool fromCamera = loaded->loadedFrom == LoadedFrom::CAMERA;
        if (fromCamera && file) {
            LogStream::debug(DefaultLogTag) << fmt::format(
                "MediaServiceImpl: downloaded {} ({} bytes){}", cacheNameText(*file),
                MediaUtils::getFileSize(loaded->path),
                loaded->downloadSpeed ? fmt::format(" @ {:.2f} MB/s", *loaded->downloadSpeed) : std::string());
        }
        if (patch && fromCamera) _patchMetadata(object, format, loaded->path);
        if (patch) MediaUtils::setImageRating(loaded->path, favorite ? 1 : 0, std::nullopt, _service.storeRoot());
        if (fromCamera) {
            // A chunked download wrote its id through its own file before it took its name.
            if (file && file->uniqueId && !loaded->chunkSize) _service.setUniqueImageId(loaded->path, *file->uniqueId);
            if (const auto fileService = _fileService.lock())
                fileService->addFile(loaded->path, MediaUtils::getDownloadType(format));
        }
    }
}

void MediaLoads::_patchMetadata(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                const std::string& path) {
    {
        const Exif downloaded(path);
        if (downloaded.getFileType() != 2 && downloaded.result.xmp.rating) return;
    }
    const auto preferred = _service.getPreferredExifFormat(object);
    const std::string head = preferred ? _service.getFileHeadCachePath(*preferred) : std::string();
    if (head.empty() || !_service.fileExists(head)) {
        LogStream::warn(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: could not patch {} image - no exif information available", fmt::streamed(format));
        return;
    }
    const Exif source(head);
    if (source.getFileType() == 2) return;
    Exif target(path);
    if (target.replaceMetadata(source) && target.writeImage(std::nullopt, _service.storeRoot())) {
        LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: patched {} with new exif data",
                                                       fmt::streamed(format));
    } else {
        LogStream::error(DefaultLogTag) << fmt::format("MediaServiceImpl: could not patch {}", fmt::streamed(format));
    }
}

SubTask MediaLoads::makeLoadFileByFormatSubTask(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                bool integral, std::optional<uint64_t> chunkSize,
                                                const std::shared_ptr<LoadProgress>& progress) {
    const auto fileService = _fileService.lock();
    if (!fileService) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: no file store to download into";
        return SubTask::make(failure(ResultCode::OPERATION_FAILED));
    }
    const std::optional<FileInfo> found = _catalogue.fileOf(object, format);
    if (!found) {
        LogStream::error(DefaultLogTag) << fmt::format("MediaServiceImpl: error loading {} - format {} not found",
                                                       object->id, fmt::streamed(format));
        return SubTask::make(failure(ResultCode::DOES_NOT_EXIST));
    }
    const FileInfo& file = *found;
    if (isFileInfoInitialized(&file)) {
        const std::string path = _service.getDownloadPath(file, false);
        if (!path.empty() && _service.fileExists(path)) {
            fireLoadProgressEvent(1, 1, object->id, format, *progress);
            return SubTask::make(makeLoadMediaResult(
                LoadMediaResult{path, std::nullopt, LoadedFrom::CACHE, MediaUtils::getRemovalRequirement(format)}));
        }
    }
    fireLoadProgressEvent(0, 1, object->id, format, *progress);
    // A download that resumes needs room for what it still has to write, not for the bytes its ".part" holds.
    const bool resumes =
        !integral && !isEmbeddedJpg(file) &&
        (format == FileFormat::FULL_SIZE_JPG || format == FileFormat::FULL_SIZE_DNG || format == FileFormat::VIDEO);
    if (file.size > 0) {
        const auto size = static_cast<uint64_t>(file.size);
        const std::string path = resumes ? _service.getDownloadPath(file, false) : std::string();
        const uint64_t held =
            path.empty() ? 0 : std::min(size, resumableBytes(fileService->storeRoot(), path + ".part"));
        if (!fileService->ensureFreeSpace(size - held, MediaUtils::getDownloadType(format))) {
            return SubTask::make(failure(ResultCode::INSUFFICIENT_CACHE_STORAGE));
        }
    }
    switch (format) {
    case FileFormat::SMALL_THUMB:
    case FileFormat::MEDIUM_THUMB:
    case FileFormat::LARGE_THUMB: return _service.makeLoadThumbNailSubTask(object, file, progress);
    case FileFormat::FULL_SIZE_JPG:
    case FileFormat::FULL_SIZE_DNG:
    case FileFormat::VIDEO:
        if (isEmbeddedJpg(file)) return _service.makeLoadThumbNailSubTask(object, file, progress);
        if (integral) return _service.makeLoadMediaObjectIntegralSubTask(object, file);
        {
            const auto hold = std::make_shared<HeldFiles::SharedHold>();
            SubTask partial = coroutineToSubtask(
                _queueService, makeLoadMediaObjectPartialSubTask(object, format, chunkSize, progress, hold));
            partial.addResultCallback([hold](const Result&) { hold->end(); });
            return partial;
        }
    default: return _service.makeLoadMediaObjectIntegralSubTask(object, file);
    }
}

Coroutine<Result> MediaLoads::makeLoadMediaObjectPartialSubTask(std::shared_ptr<MediaObjectInfo> object,
                                                                FileFormat format, std::optional<uint64_t> chunkSize,
                                                                std::shared_ptr<LoadProgress> progress,
                                                                std::shared_ptr<HeldFiles::SharedHold> hold) {
    // The load runs on the queue's worker, in steps: the application may let go of the connection, and with it of
    // this service, between two of them. The service lives until the load's last step.
    const auto self = weakPartOf(_service, *this).lock();
    if (!self) co_return failure(ResultCode::OPERATION_FAILED);
    const std::optional<FileInfo> found = _catalogue.fileOf(object, format);
    const std::string path = found ? _service.getDownloadPath(*found, false) : std::string();
    // An unknown size (-1) is no size to fetch either.
    if (path.empty() || found->size <= 0) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not determine download path";
        co_return failure(ResultCode::OPERATION_FAILED);
    }
    const FileInfo file = *found;
    if (auto refused = refusedDownload(file)) co_return std::move(*refused);
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: partial downloading {} ({} bytes)",
                                                   cacheNameText(file), file.size);
    const RemovalRequirement removal = MediaUtils::getRemovalRequirement(format);
    const auto totalSize = static_cast<uint64_t>(file.size);
    const std::string partPath = path + ".part";
    // The ".part" is this load's alone until it ends: the store deletes nothing a load holds. The check comes once
    // the hold is decided, so one look serves both: a load that held it before may have finished the file meanwhile.
    HeldFiles::Hold held;
    StoreRoot store;
    if (const auto fileService = _fileService.lock()) {
        held = fileService->holdFile(partPath);
        store = fileService->storeRoot();
    }
    const bool holding = hold->keep(std::move(held));
    // The obsolete check, at the path found above (finding it again would make its folders again): the finished
    // file is there already. (Inline: a lambda in a coroutine's frame has no linkage in a unity unit.)
    if (_service.fileExists(path)) {
        if (progress) fireLoadProgressEvent(1, 1, object->id, format, *progress);
        co_return makeLoadMediaResult(LoadMediaResult{path, std::nullopt, LoadedFrom::CACHE, removal});
    }
    if (!holding) {
        LogStream::error(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: {} is being loaded by another load - giving up this one", partPath);
        co_return failure(ResultCode::OPERATION_FAILED);
    }
    std::string openError;
    // Through the camera folder the store holds: a folder put at its name meanwhile is never written in.
    const std::shared_ptr<DownloadFile> part = DownloadFile::openToResume(store, partPath, openError);
    if (!part) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: " << openError;
        co_return failure(ResultCode::WRITE_ERROR);
    }
    // However the load ends, the bytes the ".part" buffers are on the disk before it answers: the next load
    // resumes from exactly those.
    const zun::ScopeGuard flushed([part] { part->flush(); });
    const uint64_t resumeOffset = part->openedSize();
    const uint64_t chunk = chunkSize.value_or(determinePartialChunkSize());
    const uint64_t remaining = resumeOffset < totalSize ? totalSize - resumeOffset : 0;
    const uint64_t count = remaining / chunk + (remaining % chunk != 0 ? 1 : 0);
    // Chunks are made as the download goes, at most ChunksMadeAhead ahead of the one in flight: memory and the
    // time to the first chunk do not grow with the number of chunks.
    std::deque<std::shared_ptr<QCommand>> ahead;
    uint64_t made = 0;
    uint64_t offset = resumeOffset;
    // False when a chunk could not be made (its ERROR logged): the load ends there, as the chunks after it would
    // leave a hole, and the ".part" keeps the bytes before it for the next load. Held as a std::function: a lambda's
    // own type has no linkage, and a coroutine frame holding one breaks the batched build (-Wsubobject-linkage).
    const std::function<bool()> makeChunks = [&]() -> bool {
        // The application may have let go of the connection meanwhile: a chunk's maker may then hold its last
        // owner, whose end joins threads. Held here, it ends after the lock.
        const auto connection = _connection.lock();
        std::lock_guard lock(partialLoadMtx);
        while (ahead.size() < ChunksMadeAhead && made < count) {
            const uint64_t length = std::min(chunk, totalSize - offset);
            ++made;
            LogStream::trace(DefaultLogTag) << "Queuing chunk " << made << "/" << count << " of "
                                            << file.uniqueId.value_or("-") << " (" << length << " bytes)";
            std::vector<std::shared_ptr<QCommand>> one;
            _service.loadMediaObjectPart(file, object, part, {}, length, offset, totalSize, one, progress);
            if (one.empty()) return false;
            ahead.push_back(std::move(one.front()));
            offset += chunk;
        }
        return true;
    };
    const auto started = std::chrono::steady_clock::now();
    if (!makeChunks()) co_return failure(ResultCode::OPERATION_FAILED);
    uint64_t expected = resumeOffset;
    while (!ahead.empty()) {
        std::shared_ptr<QCommand> next = std::move(ahead.front());
        ahead.pop_front();
        if (!makeChunks()) co_return failure(ResultCode::OPERATION_FAILED);
        // A change by anyone else shows at the next write to the disk (never a byte in the wrong place), at the
        // latest at the end, so a chunk costs no look at the file.
        // A cancel or a failure ends the loop: no further chunk is made.
        // A cancel or a more urgent task may come before each chunk. The chunk is stepped here, not awaited as a
        // coroutine of its own, so that its result is judged in the step that ends it: the loss a stall caused cannot
        // cancel the load in between and hide why it failed.
        co_await std::suspend_always{};
        std::shared_ptr<QCommandResult> ended;
        while (!(ended = next->executeStep())) co_await std::suspend_always{};
        const QCommandResult& result = *ended;
        if (part->changed()) co_return discardChangedPart(*part, partPath);
        if (const auto error = part->writeError()) co_return writeFailure(partPath, error);
        if (result.status != QCommandResult::Status::SUCCESS) co_return failure(qCommandResultToResult(result));
        expected = std::min(expected + chunk, totalSize);
    }
    Result completed = _completePart(*part, partPath, path, file, expected);
    if (completed.code != ResultCode::SUCCESS) co_return completed;
    const uint64_t fetched = totalSize > resumeOffset ? totalSize - resumeOffset : 0;
    co_return makeLoadMediaResult(LoadMediaResult{path, calculateDownloadSpeed(started, fetched), LoadedFrom::CAMERA,
                                                  removal, static_cast<int64_t>(chunk)});
}

Result MediaLoads::_completePart(DownloadFile& part, const std::string& partPath, const std::string& path,
                                 const FileInfo& file, uint64_t expected) {
    if (!part.holds(expected) || !part.isAtItsName()) return discardChangedPart(part, partPath);
    if (!part.close())
        return writeFailure(partPath,
                            part.writeError() ? part.writeError() : std::make_error_code(std::errc::io_error));
    // The id goes into the file the load wrote, by its descriptor, before the file takes its name.
    if (file.uniqueId && !_useCameraUniqueIds &&
        !MediaUtils::setSdkHeaderUniqueImageId(part.descriptor(), *file.uniqueId)) {
        part.removeOwn();
        return failure(ResultCode::WRITE_ERROR);
    }
    return completeDownload(part, path, file, expected);
}

uint64_t MediaLoads::determinePartialChunkSize() { return partialChunkSize(_connection.lock()); }

Result MediaLoads::completeDownload(DownloadFile& part, const std::string& finalPath, const FileInfo& file,
                                    uint64_t written) {
    // The size the file holds by its own descriptor's account; the rename goes within the folder it was made in.
    const auto partSize = static_cast<int64_t>(written);
    if (partSize == file.size) {
        if (!part.moveTo(finalPath)) {
            if (part.isAtItsPath()) return makeStringResult(finalPath);
            // Its folder, held by the store, is no longer where the path leads: the file stays there, unanswered.
            LogStream::error(DefaultLogTag) << fmt::format(
                "MediaServiceImpl: {} does not lead to the file downloaded - another folder took its folder's name",
                finalPath);
            return failure(ResultCode::WRITE_ERROR);
        }
        LogStream::error(DefaultLogTag) << "Downloaded tmp image file " + file.name + " can't be renamed.";
    } else {
        LogStream::error(DefaultLogTag) << "Downloaded image file " + file.name +
                                               " is broken. Expected file size: " + std::to_string(file.size) +
                                               " Received: " + std::to_string(partSize);
    }
    part.removeOwn();
    return failure(ResultCode::WRITE_ERROR);
}

bool MediaLoads::checkIfMediaObjectLoadIsObsolete(FileFormat format, const std::shared_ptr<MediaObjectInfo>& object,
                                                  int64_t expectedPartSize,
                                                  const std::shared_ptr<LoadProgress>& progress) {
    const std::optional<FileInfo> file = _catalogue.fileOf(object, format);
    if (!file) {
        LogStream::error(DefaultLogTag)
            << "MediaServiceImpl: Error checking if media object load is obsolete - FileInfo is null";
        return false;
    }
    const std::string path = _service.getDownloadPath(*file, false);
    if (path.empty()) return false;
    if (expectedPartSize != -1 && MediaUtils::getFileSize(path + ".part") > expectedPartSize) return true;
    if (_service.fileExists(path)) {
        if (progress) fireLoadProgressEvent(1, 1, object->id, format, *progress);
        return true;
    }
    return false;
}

void MediaLoads::fireLoadProgressEvent(uint64_t loaded, uint64_t total, const std::string& id, FileFormat format,
                                       LoadProgress& progress) {
    const auto connection = _connection.lock();
    if (!connection) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: connection service weak reference has expired";
        return;
    }
    const double share = total == 0 ? 0.0 : static_cast<double>(loaded) / static_cast<double>(total) * 100.0;
    const auto percentage = static_cast<uint16_t>(static_cast<int32_t>(share));
    if (percentage > 100) {
        LogStream::warn(DefaultLogTag) << "skipping progress report, invalid value";
        return;
    }
    if (!progress.takeNew(percentage)) return;
    if (const auto events = connection->getEventService()) {
        events->fireEventToListener(
            Event{EventType::PROGRESS_OBJECT_LOADING, id, LoadingProgressInfo{format, percentage}}, progress.order);
    }
}

std::shared_ptr<Task> MediaLoads::preloadMediaObjectFiles(const std::vector<std::string>& ids,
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
            const auto object = _service.getObjectInfo(id);
            if (!object) {
                ++unknown;
                continue;
            }
            const auto format = std::find_if(formats.begin(), formats.end(),
                                             [&](FileFormat f) { return _service.isFileFormatAvailable(object, f); });
            if (format == formats.end()) {
                ++unavailable;
                continue;
            }
            loads.emplace_back(id, *format);
        }
    }
    for (size_t i = 0; i < unknown + unavailable; ++i)
        answerApplication(each, Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
    for (const auto& [id, format] : loads) _service.loadMediaObject(id, format, each, false, chunkSize, task);
    if (unavailable > 0) {
        LogStream::debug(DefaultLogTag) << "Failed to preload " << unavailable
                                        << " images because the requested formats were not available.";
    }
    return task;
}

} // namespace libkavro
