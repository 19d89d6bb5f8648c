#pragma once

#include "files/HeldFiles.h"
#include "foundation/Callbacks.h"
#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "foundation/Result.h"
#include "media/MediaCatalogue.h"
#include "media/MediaDownload.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/SubTask.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;
class DownloadFile;
class FileServiceImpl;
class MediaServiceImpl;
class QueueServiceImpl;
class Task;
class TaskImpl;

// A connection's downloads of media files: a load's steps (the file's record, the head to patch from, the fetch),
// the chunked and resumable download into a ".part" file, finishing a load, its progress, and preloads of many
// objects. The guarantees are the media service's (see MediaServiceImpl): a load answers once, through the door,
// after the last of its progress.
//
// Threads: any thread; the completions and the chunked download run on the task-queue worker. Lifetime: a member of
// the media service, holding the service (for its camera requests and seams) and its catalogue by reference; a
// completion or a download's step reaches it through `weakPartOf`, so only while the service lives, and keeps the
// service alive while it runs.
class MediaLoads {
public:
    MediaLoads(MediaServiceImpl& service, MediaCatalogue& catalogue,
               const std::shared_ptr<ConnectionServiceImpl>& connection, std::weak_ptr<FileServiceImpl> fileService,
               std::weak_ptr<QueueServiceImpl> queue, bool useCameraUniqueIds);

    std::shared_ptr<Task> loadMediaObject(const std::string& id, FileFormat format,
                                          std::shared_ptr<ResultCallback> callback, std::optional<bool> integral,
                                          std::optional<int64_t> chunkSize, std::optional<Priority> priority);
    std::shared_ptr<Task> loadMediaObject(const std::string& id, FileFormat format,
                                          std::shared_ptr<ResultCallback> callback, std::optional<bool> integral,
                                          std::optional<int64_t> chunkSize, const std::shared_ptr<TaskImpl>& task);
    SubTask makeLoadFileByFormatSubTask(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                        bool integral, std::optional<uint64_t> chunkSize,
                                        const std::shared_ptr<LoadProgress>& progress);
    // The chunked, resumable download of the object's file of `format`. The file's record is copied when the
    // coroutine starts, so that a catalogue change meanwhile cannot leave it pointing into freed memory.
    // It keeps its ".part" held in `hold` (see FileServiceImpl::holdFile), which the load's answer ends.
    Coroutine<Result> makeLoadMediaObjectPartialSubTask(std::shared_ptr<MediaObjectInfo> object, FileFormat format,
                                                        std::optional<uint64_t> chunkSize,
                                                        std::shared_ptr<LoadProgress> progress,
                                                        std::shared_ptr<HeldFiles::SharedHold> hold);
    uint64_t determinePartialChunkSize();
    Result completeDownload(DownloadFile& part, const std::string& finalPath, const FileInfo& file, uint64_t written);
    bool checkIfMediaObjectLoadIsObsolete(FileFormat format, const std::shared_ptr<MediaObjectInfo>& object,
                                          int64_t expectedPartSize, const std::shared_ptr<LoadProgress>& progress);
    void fireLoadProgressEvent(uint64_t loaded, uint64_t total, const std::string& id, FileFormat format,
                               LoadProgress& progress);
    std::shared_ptr<Task> preloadMediaObjectFiles(const std::vector<std::string>& ids,
                                                  const std::vector<FileFormat>& formats,
                                                  std::optional<int64_t> chunkSize, Priority priority,
                                                  std::shared_ptr<ResultCallback> callback);

private:
    // The formats whose records a load of the object's `format` asks for besides its own, and whether it patches the
    // file's metadata; false, `callback` answered DOES_NOT_EXIST, when the object has no file of `format`. The patch
    // copies the Exif of its preferred file's head, whose path that file's unique id names: the caller asks for that
    // record too, as the listing may not have given it one.
    bool _planLoad(const std::string& id, const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                   const std::shared_ptr<ResultCallback>& callback, std::vector<FileFormat>& infoFormats, bool& patch);
    // The steps after a load's fetch (patch, rating, id, listing), for a load answered with `loaded`; they may throw.
    void _finishLoadedFile(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format, bool patch,
                           const LoadMediaResult* loaded);
    // Rating, unique id and file-store entry of a finished load, then the caller's answer (or the retry as
    // LARGE_THUMB) through `order`, whatever those steps meet. Runs once per load: later results are dropped.
    void _finishLoad(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format, bool patch,
                     const Result& result, const std::shared_ptr<ResultCallback>& callback, ProgressAnswerOrder& order);
    void _patchMetadata(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format, const std::string& path);
    // The load's step that brings the head of the object's preferred Exif file into the cache. The head sub-task is
    // made when the step runs, after the load's file-info request has given that file its unique id; a head that
    // cannot be had at all fails the step, and with it the rest of the load's task.
    SubTask _makeLoadExifStep(const std::shared_ptr<MediaObjectInfo>& object);
    // The end of a chunked download whose chunks all came: the ".part" checked to hold the `expected` bytes at its
    // name, closed, given its unique id and renamed to `path`; a ".part" changed outside the load goes.
    Result _completePart(DownloadFile& part, const std::string& partPath, const std::string& path, const FileInfo& file,
                         uint64_t expected);

    MediaServiceImpl& _service;
    MediaCatalogue& _catalogue;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    const std::weak_ptr<FileServiceImpl> _fileService;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    const bool _useCameraUniqueIds;
};

} // namespace libkavro
