/*
 * Loads the metadata and EXIF of a catalogued file, from a cached file or file head when there is
 * one and otherwise from a head fetched from the camera. A load that can be answered at once calls
 * back and returns null. Otherwise _afterFileInfo runs a file info request, reads the file from
 * the catalogue again and queues the next sub-task on the same task, whose callback parses the
 * head and answers. EXIF is written into the catalogued object, so later requests are answered
 * from there, while metadata is parsed afresh for each load.
 */
#include "media/MediaHeads.h"

#include "connection/Dependencies.h"
#include "db/ToolServiceImpl.h"
#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "files/MetadataLoading.h"
#include "foundation/Logging.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaServiceImpl.h"
#include "media/OwnedPart.h"
#include "queue/engine/QueueServiceImpl.h"

#include <atomic>
#include <fmt/format.h>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {

// Cached video heads of this size or less predate the current head size: one that does not parse is fetched anew.
constexpr int64_t LegacyVideoHeadSize = 300'000;
const std::string NoMetadata = "could not find metadata";

Result noMetadata() { return Result(ResultCode::OPERATION_FAILED, makeResultPayload(), NoMetadata); }

Result makeMetadataResult(Metadata metadata) {
    ResultPayload payload = makeResultPayload();
    payload.metadata = std::move(metadata);
    return Result(ResultCode::SUCCESS, std::move(payload));
}

// The pointer leads into the result, so it may be used only while that result lives. Null stands
// for a missing payload as well as a payload without a string.
const std::string* textOf(const Result& result) {
    return result.payload && result.payload->stringValue ? &*result.payload->stringValue : nullptr;
}

bool isMetadataFormat(FileFormat format) {
    return format == FileFormat::FULL_SIZE_JPG || format == FileFormat::FULL_SIZE_DNG || format == FileFormat::VIDEO;
}

} // namespace

// The store reference comes from the cache, so the cache's paths and the direct calls on the store
// here concern the same store and lose it together.
MediaHeads::MediaHeads(MediaServiceImpl& service, MediaCatalogue& catalogue, const MediaCache& cache,
                       const Dependencies& dependencies, std::weak_ptr<QueueServiceImpl> queue)
    : _service(service),
      _catalogue(catalogue),
      _cache(cache),
      _dependencies(dependencies),
      _fileService(cache.fileService()),
      _queueService(std::move(queue)) {}

// Gives a sub-task whose string result is the path of the file's head. A head already in the cache
// is answered without a camera request. Otherwise the carrier, which has no commands of its own,
// gets its result from the camera sub-task's callback. Without the store the space check is
// skipped and the head path is empty, so no cached head is looked for.
SubTask MediaHeads::makeLoadFileHeadSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                            uint64_t headSize) {
    auto [carrier, state] = SubTask::make(std::vector<std::shared_ptr<QCommand>>{});
    const auto fileService = _fileService.lock();
    if (fileService && !fileService->ensureFreeSpace(MediaUtils::getNeededFileHeadSizeByFormat(file.format),
                                                     FileServiceImpl::DownloadType::CACHE))
        return SubTask::make(failure(ResultCode::INSUFFICIENT_CACHE_STORAGE));
    SubTask camera = _service.makeLoadFileHeadSubTaskImpl(object, file, headSize);
    const std::string head = _cache.headPath(file);
    if (!head.empty() && _cache.fileExists(head)) return SubTask::make(makeStringResult(head));
    const bool hasTools = _dependencies.toolService != nullptr;
    // The callback holds the store weakly and the tool service only as a yes or no, so a waiting
    // request keeps neither alive.
    camera.addResultCallback([weakStore = _fileService, hasTools, state = state](const Result& result) {
        if (!hasTools) {
            state->addResult(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        const std::string* path = textOf(result);
        if (result.code != ResultCode::SUCCESS || !path) {
            state->addResult(failure(ResultCode::DOES_NOT_EXIST));
            return;
        }
        // The store is told of the file before the path is passed on. Whoever receives the path
        // may remove the file again, as loadHeadAndParseMetadata does with a head that is too
        // short, and that must come after this call.
        if (const auto store = weakStore.lock()) store->addFile(*path, FileServiceImpl::DownloadType::CACHE);
        state->addResult(makeStringResult(*path));
    });
    return combineSubTasks({forward_failures(camera), forward_all(carrier)});
}

// Returns a task only when the camera has to be asked. Each refusal and each answer from a cached
// file goes to the callback first and returns null, so a null return does not by itself mean
// failure.
std::shared_ptr<Task> MediaHeads::loadMediaMetadata(const std::string& id, FileFormat format, Priority priority,
                                                    std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto object = _catalogue.get(id);
    if (!object) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: cannot load metadata for unknown media object " << id;
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    if (!isMetadataFormat(format)) {
        LogStream::error(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: cannot load metadata for unsupported format {}", fmt::streamed(format));
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    const std::optional<FileInfo> file = _catalogue.fileOf(object, format);
    if (!file) {
        LogStream::error(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: cannot load metadata for non existant format {}", fmt::streamed(format));
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    if (file->embedded) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: cannot load metadata from an embedded JPG";
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    // The file at its download path is preferred, and the head is looked for only when that file
    // is missing. Just one of them is parsed: when it yields nothing, the other is not tried.
    std::string cached = _cache.downloadPath(*file, false);
    if (cached.empty() || !_cache.fileExists(cached)) cached = _cache.headPath(*file);
    if (!cached.empty() && _cache.fileExists(cached)) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: loading metadata from cached file " << cached;
        auto loaded = loadMetadataFromPath(cached);
        if (loaded) {
            answerThroughDoor(callback, makeMetadataResult(**loaded));
            return nullptr;
        }
        // The limit is inclusive: an unparsable video file of 300,000 bytes is fetched again, one
        // of 300,001 ends in the no-metadata answer. The old head has to go first, or
        // makeLoadFileHeadSubTask would find it in the cache and hand back the same bytes.
        if (format == FileFormat::VIDEO && MediaUtils::getFileSize(cached) <= LegacyVideoHeadSize) {
            LogStream::debug(DefaultLogTag)
                << "MediaServiceImpl: failed to parse metadata for legacy video head file.. redownloading..";
            if (const auto store = _fileService.lock()) store->removeFile(cached);
        } else {
            LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not find metadata in file " << cached;
            answerThroughDoor(callback, noMetadata());
            return nullptr;
        }
    }
    // Made only now, so a load answered from the cache creates no task.
    const auto task = queue->createTask(priority);
    return _afterFileInfo(
        object, format, task, callback,
        fmt::format("MediaServiceImpl: cannot load metadata for non existant format {}", fmt::streamed(format)),
        [object, format, callback, task](MediaHeads& self, const FileInfo& file) -> std::optional<SubTask> {
            return self.loadHeadAndParseMetadata(object, file, MediaUtils::getNeededFileHeadSizeByFormat(format),
                                                 callback, task);
        });
}

// Runs the file info request for one format, then hands the fresh file to `next` and queues the
// sub-task it returns on the same task. `missing` is the text logged when the object has no such
// file afterwards. `next` returns nothing when it has already answered the callback itself, as the
// EXIF load does for a downloaded file; then nothing more is queued. A failed request passes its
// own result to the callback unchanged.
std::shared_ptr<Task> MediaHeads::_afterFileInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                 const std::shared_ptr<TaskImpl>& task,
                                                 const std::shared_ptr<ResultCallback>& callback, std::string missing,
                                                 AfterFileInfo next) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Whether `next`'s sub-task was queued; the file info may finish before executeSubTask returns.
    const auto queued = std::make_shared<std::atomic<bool>>(false);
    SubTask info = _service.makeLoadFileInfoSubTask(object, {format});
    // Weak, so a waiting callback does not keep the service alive. The caller's callback is
    // captured on its own and can still be given OPERATION_FAILED once the service has gone.
    const std::weak_ptr<MediaHeads> weakSelf = weakPartOf(_service, *this);
    info.addResultCallback([weakSelf, object, format, callback, task, queued, missing = std::move(missing),
                            next = std::move(next)](const Result& result) {
        if (result.code != ResultCode::SUCCESS) {
            answerThroughDoor(callback, result);
            return;
        }
        const auto self = weakSelf.lock();
        const auto queue = self ? self->_queueService.lock() : nullptr;
        if (!queue) {
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // Read from the catalogue again, as the object's files may have changed while the request
        // ran; `next` works on a copy of the file as it stands now.
        const std::optional<FileInfo> file = self->_catalogue.fileOf(object, format);
        if (!file) {
            LogStream::error(DefaultLogTag) << missing;
            answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
            return;
        }
        if (auto then = next(*self, *file))
            queued->store(queue->executeSubTask(std::move(*then), task, QTask::Tag::NONE) != nullptr);
    });
    const auto handle = queue->executeSubTask(std::move(info), task, QTask::Tag::NONE);
    // Reads as (handle or queued) ? task : null. If the file info finished during the call and
    // left no handle, but its callback queued the head, the task still goes back to the caller.
    return handle || queued->load() ? task : nullptr;
}

// Builds the sub-task that fetches the first `headSize` bytes and parses them in its callback.
// When the parser names a larger size, the callback queues a new sub-task made by this same
// method, with that size and `refetches` one higher. The caller's callback is answered only by the
// round that ends the chain, with the metadata or a failure.
SubTask MediaHeads::loadHeadAndParseMetadata(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                             uint64_t headSize, std::shared_ptr<ResultCallback> callback,
                                             const std::shared_ptr<TaskImpl>& task, int refetches) {
    SubTask head = makeLoadFileHeadSubTask(object, file, headSize);
    const std::weak_ptr<MediaHeads> weakSelf = weakPartOf(_service, *this);
    head.addResultCallback([weakSelf, object, file, headSize, callback, task, refetches](const Result& result) {
        const std::string* path = textOf(result);
        if (!path) {
            LogStream::warn(DefaultLogTag) << "MediaServiceImpl: failed to load metadata - could not load file head";
            answerThroughDoor(callback, noMetadata());
            return;
        }
        auto loaded = loadMetadataFromPath(*path);
        if (loaded) {
            answerThroughDoor(callback, makeMetadataResult(**loaded));
            return;
        }
        // For a file of 10,000,000 bytes and a head of 1,000,000, a named size of 4,000,000 is
        // accepted if MaxHeadSize allows it, and the next round must then name more than
        // 4,000,000. A file size of 0 or less sets no limit, so MaxHeadSize alone bounds the head.
        // That test also keeps a negative size from the cast, which would turn it into a huge
        // number.
        const auto needed = loaded.error().bytesNeeded;
        // A crafted file could name sizes without end, or gigabytes for one request: a longer head is fetched
        // only while the size named grows, stays within the file and the bound, a few times at most.
        const bool longer = needed && *needed > headSize && *needed <= MediaServiceImpl::MaxHeadSize &&
                            (file.size <= 0 || *needed <= static_cast<uint64_t>(file.size));
        if (longer && refetches < MediaServiceImpl::MaxHeadRefetches) {
            LogStream::debug(DefaultLogTag) << fmt::format(
                "MediaServiceImpl: could not find metadata in the first {} bytes so trying again by loading {} bytes",
                headSize, *needed);
            const auto self = weakSelf.lock();
            const auto queue = self ? self->_queueService.lock() : nullptr;
            if (!queue) {
                answerThroughDoor(
                    callback, Result(ResultCode::OPERATION_FAILED, makeResultPayload(), "failed to lock queueservice"));
                return;
            }
            // The short head must be gone before the next sub-task is built:
            // makeLoadFileHeadSubTask looks in the cache while building, and would answer with
            // this same file instead of fetching the longer one.
            if (const auto store = self->_fileService.lock()) store->removeFile(*path);
            queue->executeSubTask(self->loadHeadAndParseMetadata(object, file, *needed, callback, task, refetches + 1),
                                  task, QTask::Tag::NONE);
            return;
        }
        LogStream::warn(DefaultLogTag)
            << "MediaServiceImpl: failed to load metadata could not find metadata in the media file";
        answerThroughDoor(callback, noMetadata());
    });
    return head;
}

// Answers from the catalogue when the file's EXIF is already stored, and otherwise creates a task
// and leaves the load to the service.
std::shared_ptr<Task> MediaHeads::getMediaObjectExifInfo(const std::string& id, FileFormat format, Priority priority,
                                                         std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: the task queue's weak reference has expired";
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto object = _catalogue.get(id);
    if (!object) {
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    std::optional<MediaObjectInfo> known;
    {
        // The whole object is copied under the lock and the answer is given after the block ends,
        // so the application's callback does not run with the catalogue locked.
        std::lock_guard lock(_catalogue.mutex());
        const FileInfo* file = libkavro::getFileInfo(*object, format);
        if (file && file->exif) known = *object;
    }
    if (known) {
        answerThroughDoor(callback, makeMediaObjectResult(*known));
        return nullptr;
    }
    LogStream::debug(DefaultLogTag) << "MediaServiceImpl: loading exif for " << id;
    return _service.loadMediaObjectExifInfo(object, format, std::move(callback), queue->createTask(priority));
}

// Takes a task its caller has made, and looks for stored EXIF itself, since another load may have
// stored it in the meantime. A null return means the callback was answered here or nothing was
// queued.
std::shared_ptr<Task> MediaHeads::loadMediaObjectExifInfo(const std::shared_ptr<MediaObjectInfo>& object,
                                                          FileFormat format, std::shared_ptr<ResultCallback> callback,
                                                          const std::shared_ptr<TaskImpl>& task) {
    const auto queue = _queueService.lock();
    if (!queue || !object) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    std::optional<MediaObjectInfo> known;
    bool fullSize = false;
    {
        std::lock_guard lock(_catalogue.mutex());
        // Either full-size photo format is enough, whichever format was asked for. An object with
        // only a video therefore ends in DOES_NOT_EXIST, and this is decided before any stored
        // EXIF is answered.
        fullSize = _service.isFileFormatAvailable(object, FileFormat::FULL_SIZE_JPG) ||
                   _service.isFileFormatAvailable(object, FileFormat::FULL_SIZE_DNG);
        const FileInfo* file = libkavro::getFileInfo(*object, format);
        if (file && file->exif) known = *object;
    }
    if (!fullSize) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: failed to load exif for " << object->id
                                        << " - fullsize format does not exist";
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    if (known) {
        answerThroughDoor(callback, makeMediaObjectResult(*known));
        return nullptr;
    }
    return _afterFileInfo(object, format, task, callback,
                          fmt::format("MediaServiceImpl: failed to load exif for {} - FileInfo not found", object->id),
                          [object, format, callback](MediaHeads& self, const FileInfo& file) -> std::optional<SubTask> {
                              // Looked for after the file info request, with the fresh file
                              // record. A downloaded file makes a head fetch needless:
                              // loadExifCached answers the callback, and the empty return tells
                              // _afterFileInfo to queue nothing.
                              const std::string downloaded = self._cache.downloadPath(file, false);
                              if (!downloaded.empty() && self._cache.fileExists(downloaded)) {
                                  self.loadExifCached(object, file, downloaded, callback);
                                  return std::nullopt;
                              }
                              SubTask head = self.makeLoadExifPartialSubTask(object, file);
                              const std::weak_ptr<MediaHeads> weakSelf = weakPartOf(self._service, self);
                              head.addResultCallback([weakSelf, object, format, callback](const Result& result) {
                                  // The lock result is kept for the whole callback, so the object
                                  // cannot go away between reading the EXIF and storing it. Each
                                  // step below runs only if the one before gave something; a lost
                                  // service, a missing path, unreadable EXIF and a vanished file
                                  // all end in the one OPERATION_FAILED answer.
                                  const auto self = weakSelf.lock();
                                  const std::string* path = textOf(result);
                                  const auto tools = self ? self->_dependencies.toolService : nullptr;
                                  const auto exif = path && tools ? tools->getExifInfoFromPath(*path) : std::nullopt;
                                  const auto stored = exif ? self->_storeExif(object, format, *exif) : std::nullopt;
                                  answerThroughDoor(callback, stored ? makeMediaObjectResult(*stored)
                                                                     : failure(ResultCode::OPERATION_FAILED));
                              });
                              return head;
                          });
}

// Answers the callback in each case. A missing tool service, a file without readable EXIF and a
// format no longer in the catalogue all give DOES_NOT_EXIST, where the same troubles after a head
// fetch give OPERATION_FAILED.
void MediaHeads::loadExifCached(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                const std::string& path, const std::shared_ptr<ResultCallback>& callback) {
    const auto exif = _dependencies.toolService ? _dependencies.toolService->getExifInfoFromPath(path) : std::nullopt;
    const auto stored = exif ? _storeExif(object, file.format, *exif) : std::nullopt;
    if (!stored) {
        LogStream::error(DefaultLogTag) << "Can't load Exif from file: " << path;
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return;
    }
    answerThroughDoor(callback, makeMediaObjectResult(*stored));
}

// Writes through a pointer into the catalogued object, so the lock is held from the lookup to the
// copy that is returned. The EXIF width and height replace the file's own. Empty when the object
// no longer has a file of this format, and then nothing is changed.
std::optional<MediaObjectInfo> MediaHeads::_storeExif(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                      const ExifInfo& exif) {
    std::lock_guard lock(_catalogue.mutex());
    FileInfo* file = _service.getFileInfo(object, format);
    if (!file) return std::nullopt;
    file->exif = exif;
    file->width = exif.width;
    file->height = exif.height;
    return *object;
}

// Gives a sub-task whose string result is the path of a head to read EXIF from. A cached head is
// answered here, before makeLoadFileHeadSubTask and its check for free space are reached.
SubTask MediaHeads::makeLoadExifPartialSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file) {
    const std::string head = _cache.headPath(file);
    if (file.uniqueId && !head.empty() && _cache.fileExists(head)) return SubTask::make(makeStringResult(head));
    SubTask fetch = makeLoadFileHeadSubTask(object, file, MediaUtils::getNeededFileHeadSizeByFormat(file.format));
    auto [carrier, state] = SubTask::make(std::vector<std::shared_ptr<QCommand>>{});
    const bool hasTools = _dependencies.toolService != nullptr;
    // The carrier's result is set only here: the path on success, DOES_NOT_EXIST for a failed
    // fetch or one without a path. The tool service is captured as a yes or no, so the callback
    // needs nothing from this object when it runs.
    fetch.addResultCallback([hasTools, state = state](const Result& result) {
        if (!hasTools) {
            state->addResult(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        const std::string* path = textOf(result);
        state->addResult(result.code == ResultCode::SUCCESS && path ? makeStringResult(*path)
                                                                    : failure(ResultCode::DOES_NOT_EXIST));
    });
    return combineSubTasks({forward_failures(fetch), forward_all(carrier)});
}

} // namespace libkavro
