#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "media/MediaCache.h"
#include "media/MediaCatalogue.h"
#include "queue/engine/SubTask.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace libkavro {

struct Dependencies;
class MediaServiceImpl;
class QueueServiceImpl;
class Task;
class TaskImpl;

// A media file's head in the cache and what is read from it: the metadata of a photo or video, and the Exif of the
// file that stands for an object. A head is fetched by the protocol's request (the service's
// `makeLoadFileHeadSubTaskImpl`) and registered with the store; metadata never costs more than one head of the
// file's format and at most `MediaServiceImpl::MaxHeadRefetches` longer ones of at most `MaxHeadSize` bytes each.
//
// Guarantees: every operation answers its callback exactly once, through the door into application code.
//
// Threads: any thread; the completions run on the task-queue worker. Lifetime: a member of the media service,
// holding the service (for its camera requests), its catalogue, cache and dependencies by reference; a completion
// reaches it through `weakPartOf`, so only while the service lives.
class MediaHeads {
public:
    MediaHeads(MediaServiceImpl& service, MediaCatalogue& catalogue, const MediaCache& cache,
               const Dependencies& dependencies, std::weak_ptr<QueueServiceImpl> queue);

    std::shared_ptr<Task> loadMediaMetadata(const std::string& id, FileFormat format, Priority priority,
                                            std::shared_ptr<ResultCallback> callback);
    std::shared_ptr<Task> getMediaObjectExifInfo(const std::string& id, FileFormat format, Priority priority,
                                                 std::shared_ptr<ResultCallback> callback);
    std::shared_ptr<Task> loadMediaObjectExifInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                  std::shared_ptr<ResultCallback> callback,
                                                  const std::shared_ptr<TaskImpl>& task);
    // The first `headSize` bytes of the file in its head cache path, registered with the store; SUCCESS carries
    // the path as text. A head on disk answers at once without traffic.
    SubTask makeLoadFileHeadSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                    uint64_t headSize);
    SubTask loadHeadAndParseMetadata(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                     uint64_t headSize, std::shared_ptr<ResultCallback> callback,
                                     const std::shared_ptr<TaskImpl>& task, int refetches = 0);
    void loadExifCached(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file, const std::string& path,
                        const std::shared_ptr<ResultCallback>& callback);
    // SUCCESS carrying the file's head path as text once the head is cached.
    SubTask makeLoadExifPartialSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file);

private:
    // Sets the file's Exif and its size from it; the object's copy, or empty without the file.
    std::optional<MediaObjectInfo> _storeExif(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                              const ExifInfo& exif);
    // Runs the file-info sub-task of `format` on `task`, then `next` with the file's record: the sub-task `next`
    // gives, if any, is queued on `task`. Answers `callback` itself when the file info failed, the queue has gone or
    // the record is missing (logged as `missing`). `task` when anything was queued, else null.
    using AfterFileInfo = std::function<std::optional<SubTask>(MediaHeads& self, const FileInfo& file)>;
    std::shared_ptr<Task> _afterFileInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                         const std::shared_ptr<TaskImpl>& task,
                                         const std::shared_ptr<ResultCallback>& callback, std::string missing,
                                         AfterFileInfo next);

    MediaServiceImpl& _service;
    MediaCatalogue& _catalogue;
    const MediaCache& _cache;
    const Dependencies& _dependencies;
    const std::weak_ptr<FileServiceImpl> _fileService;
    const std::weak_ptr<QueueServiceImpl> _queueService;
};

} // namespace libkavro
