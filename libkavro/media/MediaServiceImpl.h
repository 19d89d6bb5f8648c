#pragma once

#include "connection/Dependencies.h"
#include "disk/DownloadFile.h"
#include "files/HeldFiles.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "media/MediaCache.h"
#include "media/MediaCatalogue.h"
#include "media/MediaDownload.h"
#include "media/MediaHeads.h"
#include "media/MediaLoads.h"
#include "media/MediaService.h"
#include "media/MediaUniqueIds.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/SubTask.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;
class QueueServiceImpl;
class TaskImpl;

// The protocol-neutral half of a connection's media catalogue: the catalogue (`MediaObjectMap`) and its lock,
// the synchronous queries, filters and sorts, the object-info query, the removal of an object, the unique image
// ids of files and their download paths. Camera requests are left to the protocol's subclass.
//
// Guarantees:
// - Asynchronous operations never throw and answer their callback exactly once (at once on the calling thread,
//   or from the task-queue worker).
// - Camera file names never leave the store: a download path comes only from `MediaUtils::getCacheFilename` and
//   `FileServiceImpl::getFilePath`, and a removal deletes only through `FileServiceImpl::removeFile`.
// - The connection, the file store and the task queue are held weakly; when one is gone the operation that
//   needs it does nothing (or answers OPERATION_FAILED).
// - Downloads: a full-size file grows in a ".part" file beside its download path, one verified chunk at a time;
//   a chunk whose transaction failed or that brought other than its length is cut off again, so the ".part"
//   holds only the camera's bytes and the next load resumes after them. A load answers once (later results
//   are dropped with a DEBUG line) and reports progress of its own. Files of 4 GiB and more are refused.
// - Heads: a file's head lies beside its cache path as ".head" only once whole; metadata never costs more than
//   one head of the file's format and at most MaxHeadRefetches longer ones of at most MaxHeadSize bytes each.
// - Preloads answer once for the whole batch, whichever threads the loads answer on.
//
// Threads: every operation may be called from any thread (library users, the task-queue worker, the camera's
// event thread). The catalogue's lock (see MediaCatalogue) guards every change of a catalogued object's fields.
class MediaServiceImpl : public MediaService, public std::enable_shared_from_this<MediaServiceImpl> {
public:
    MediaServiceImpl(const Dependencies& dependencies, const std::shared_ptr<ConnectionServiceImpl>& connection);
    ~MediaServiceImpl() override;

    MediaServiceImpl(const MediaServiceImpl&) = delete;
    MediaServiceImpl& operator=(const MediaServiceImpl&) = delete;

    // ---- MediaService
    std::vector<std::string> getAllMediaObjectIds() override;
    std::vector<FileFormat> getSupportedFileFormats(const std::string& id) override;
    // Unknown id: DOES_NOT_EXIST at once; a complete object: SUCCESS with it at once; otherwise the file-info
    // sub-task on the queue (OPERATION_FAILED at once without a queue).
    std::shared_ptr<Task> getMediaObjectInfo(const std::string& id, Priority priority,
                                             std::shared_ptr<ResultCallback> callback) override;
    std::optional<std::string> getUniqueImageId(const std::string& path) override;
    bool setUniqueImageId(const std::string& path, const std::string& id) override;
    std::optional<std::string> migrateUniqueId(const std::string& fileName, int64_t size) override;
    std::map<std::string, std::string> migrateToCameraUniqueIds(const std::set<std::string>& oldIds) override;
    std::vector<std::string> filterMediaObjects(const std::vector<std::string>& ids,
                                                const MediaFilter& filter) override;
    // Times are parsed once, under the lock; a missing or unparsable date counts as 0, equal times go by id.
    std::vector<std::string> sortMediaObjectsByDate(const std::vector<std::string>& ids,
                                                    SortDirection direction) override;
    // `chunkSize` below 1: INVALID_PARAMETER at once, no task.
    std::shared_ptr<Task> loadMediaObject(const std::string& id, FileFormat format,
                                          std::shared_ptr<ResultCallback> callback, std::optional<bool> integral,
                                          std::optional<int64_t> chunkSize, std::optional<Priority> priority) override;
    // Without a camera implementation: no storages and NOT_SUPPORTED, at once.
    std::shared_ptr<Task> getStorageInfo(Priority priority, std::shared_ptr<ResultCallback> callback) override;
    // Unknown id: DOES_NOT_EXIST at once; otherwise the object's deletion on a new task.
    std::shared_ptr<Task> deleteMediaObjectFile(const std::string& id, Priority priority,
                                                std::shared_ptr<ResultCallback> callback) override;
    // Unknown id or no main file: DOES_NOT_EXIST at once. The object's record is completed first; the rating goes
    // through its FULL_SIZE_JPG record (the embedded preview's for a DNG), DOES_NOT_EXIST without one.
    std::shared_ptr<Task> markMediaObjectAsFavorite(bool favorite, const std::string& id, Priority priority,
                                                    std::shared_ptr<ResultCallback> callback) override;
    // Without a camera implementation: OPERATION_NOT_SUPPORTED at once.
    std::shared_ptr<Task> setDateTime(const DateTimeData& dateTime, Priority priority,
                                      std::shared_ptr<ResultCallback> callback) override;
    std::shared_ptr<Task> formatStore(Priority priority, std::shared_ptr<ResultCallback> callback) override;

    // Heads and metadata: see MediaHeads. A video head that names a longer head is fetched again only
    // while the size named grows, stays within the file and within MaxHeadSize, at most MaxHeadRefetches times.
    static constexpr uint64_t MaxHeadSize = uint64_t{2} << 20;
    static constexpr int MaxHeadRefetches = 3;
    std::shared_ptr<Task> loadMediaMetadata(const std::string& id, FileFormat format, Priority priority,
                                            std::shared_ptr<ResultCallback> callback) override;
    std::shared_ptr<Task> getMediaObjectExifInfo(const std::string& id, FileFormat format, Priority priority,
                                                 std::shared_ptr<ResultCallback> callback) override;
    virtual std::shared_ptr<Task> loadMediaObjectExifInfo(const std::shared_ptr<MediaObjectInfo>& object,
                                                          FileFormat format, std::shared_ptr<ResultCallback> callback,
                                                          const std::shared_ptr<TaskImpl>& task);
    SubTask makeLoadFileHeadSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                    uint64_t headSize);
    // The camera part of a head: moved onto the head path only once whole from the camera, so a failed head
    // leaves nothing behind.
    virtual SubTask makeLoadFileHeadSubTaskImpl(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                                uint64_t headSize) = 0;
    SubTask loadHeadAndParseMetadata(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                     uint64_t headSize, std::shared_ptr<ResultCallback> callback,
                                     const std::shared_ptr<TaskImpl>& task, int refetches = 0);
    void loadExifCached(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file, const std::string& path,
                        const std::shared_ptr<ResultCallback>& callback);
    SubTask makeLoadExifPartialSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file);

    // No ids: SUCCESS at once. Unknown ids and objects without any of the formats count as failed loads.
    std::shared_ptr<Task> preloadMediaObjectFiles(const std::vector<std::string>& ids,
                                                  const std::vector<FileFormat>& formats,
                                                  std::optional<int64_t> chunkSize, Priority priority,
                                                  std::shared_ptr<ResultCallback> callback) override;
    std::optional<std::string> getMediaObjectFileCacheUrl(const std::string& id, FileFormat format) override;
    // Through the crop client with the amounts 0, 0, 0, 0; failures are logged.
    void rotateCachedImage(const std::string& path, ImageOrientation orientation);
    // No bytes, or something at the path without `overwrite`: true, nothing written. Otherwise the bytes as the
    // file's whole content; false, with an ERROR, when they could not be written.
    virtual bool writeToFile(const std::string& path, const std::vector<uint8_t>& bytes, bool overwrite);

    // ---- changes of one object, on a task already made
    virtual std::shared_ptr<Task> deleteMediaObjectFile(const std::shared_ptr<MediaObjectInfo>& object,
                                                        std::shared_ptr<ResultCallback> callback,
                                                        const std::shared_ptr<TaskImpl>& task) = 0;
    virtual std::shared_ptr<Task>
    markMediaObjectAsFavorite(bool favorite, const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                              std::shared_ptr<ResultCallback> callback, const std::shared_ptr<TaskImpl>& task) = 0;

    // ---- download
    // The load on a task already made; null when every answer was given while it was built.
    virtual std::shared_ptr<Task> loadMediaObject(const std::string& id, FileFormat format,
                                                  std::shared_ptr<ResultCallback> callback,
                                                  std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                  const std::shared_ptr<TaskImpl>& task);
    // The sub-task that fetches one file: from the cache, as a thumbnail, in chunks, or (never offered) whole.
    virtual SubTask makeLoadFileByFormatSubTask(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                bool integral, std::optional<uint64_t> chunkSize,
                                                const std::shared_ptr<LoadProgress>& progress);
    // Finished with OPERATION_NOT_SUPPORTED.
    virtual SubTask makeLoadMediaObjectIntegralSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                                       const FileInfo& file);
    // The thumbnail (or the JPG preview inside the DNG) of `file`'s format into the cache.
    virtual SubTask makeLoadThumbNailSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                             const std::shared_ptr<LoadProgress>& progress) = 0;
    // Appends the camera request for bytes [offset, offset + length) of the file to `commands`; nothing without
    // the connection, the queue or a location. The request counts only when it wrote exactly `length` bytes at
    // `offset` of `part`; otherwise `part` is cut back to `offset` (unless someone else changed it, see
    // DownloadFile) and the request fails.
    virtual void loadMediaObjectPart(const std::optional<FileInfo>& file,
                                     const std::shared_ptr<MediaObjectInfo>& object,
                                     const std::shared_ptr<DownloadFile>& part,
                                     std::function<bool(uint64_t)> obsoleteCheck, uint64_t length, uint64_t offset,
                                     uint64_t totalSize, std::vector<std::shared_ptr<QCommand>>& commands,
                                     const std::shared_ptr<LoadProgress>& progress) = 0;
    uint64_t determinePartialChunkSize();
    // Renames a ".part" of the file's size to `finalPath`; any other size is broken: deleted, WRITE_ERROR.
    // Renames the whole `part` (closed, `written` bytes) to `finalPath`, or deletes it.
    Result completeDownload(DownloadFile& part, const std::string& finalPath, const FileInfo& file, uint64_t written);
    // True when the finished file is already there (then reporting 100 %), or when `expectedPartSize` is not -1
    // and the ".part" is larger than it.
    bool checkIfMediaObjectLoadIsObsolete(FileFormat format, const std::shared_ptr<MediaObjectInfo>& object,
                                          int64_t expectedPartSize, const std::shared_ptr<LoadProgress>& progress);
    // PROGRESS_OBJECT_LOADING with the whole percentage of `loaded` in `total`, unless this load reported it last;
    // heard only while the load has not answered (its answer goes through `progress.order`).
    void fireLoadProgressEvent(uint64_t loaded, uint64_t total, const std::string& id, FileFormat format,
                               LoadProgress& progress);
    // Where the file's head lies in the cache: its cache download path and ".head"; empty without one.
    std::string getFileHeadCachePath(const FileInfo& file);
    // The file whose Exif stands for the object: its own JPG, else its DNG; none without either.
    std::optional<FileInfo> getPreferredExifFormat(const std::shared_ptr<MediaObjectInfo>& object);
    // Crops a cached small thumbnail through the crop client by `margin`; failures are logged.
    void cropCachedThumb(const std::string& path, int32_t width, int32_t height, int64_t size,
                         ImageOrientation orientation, uint8_t margin);
    // Whether the cache holds a file at `path`, looked at through the folders the store holds; anything but a file
    // there goes.
    bool fileExists(const std::string& path) const;
    // The store's held folders: what every write into the cache, or into a path the application hands in, is given.
    StoreRoot storeRoot() const;

    // ---- catalogue
    // The object's file of `format`; the pointer points into the object, so callers that change the object's
    // file list hold the catalogue lock.
    virtual FileInfo* getFileInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format);
    virtual std::shared_ptr<MediaObjectInfo> getObjectInfo(const std::string& id);
    std::shared_ptr<MediaObjectInfo> getMediaObjectInfo(const std::string& id) { return getObjectInfo(id); }
    virtual std::string getLatestMediaObjectId();
    virtual bool isInitialized();
    // Removes the object, fires OBJECT_REMOVED and removes its downloaded files from the store. Needs the
    // connection and the file store; an unknown id does nothing.
    virtual void removeObjectInfo(const std::string& id);
    // Unless initialising, or initialised and not `force`: initialising, empty.
    virtual void initialize(bool force);
    // The sub-task that completes the object's record from the camera (an empty list: FULL_SIZE_JPG,
    // FULL_SIZE_DNG and VIDEO); it answers SUCCESS with the object, DOES_NOT_EXIST or OPERATION_FAILED.
    virtual SubTask makeLoadFileInfoSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                            std::vector<FileFormat> formats) = 0;
    virtual bool isFileFormatAvailable(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format);
    // With background loading configured: the object's info, queued at BACKGROUND.
    virtual void preloadMediaObjectInfo(const std::string& id);
    virtual void setInitialized();

    // ---- unique ids: see MediaUniqueIds
    // Fills every file's id by the connection's scheme; the caller holds the catalogue lock.
    void generateUniqueImageIds(MediaObjectInfo& object, std::optional<std::time_t> creationTime = std::nullopt);

    // The file's local path (the cache when `cacheOnly`, else by its format's download type); empty without a
    // unique id, a cache name or the file store.
    std::string getDownloadPath(const FileInfo& file, bool cacheOnly);

    // Writes the largest JPEG preview embedded in the image file `source` to `output`; see
    // extractLargestEmbeddedJpg (files/EmbeddedJpg.h) for the guarantees and the failures.
    static Result extractEmbeddedJpg(const std::string& source, const std::string& output);

protected:
    const Dependencies _dependencies;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    const std::weak_ptr<FileServiceImpl> _fileService;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    const bool _useCameraUniqueIds;
    const bool _backgroundLoading;
    MediaCatalogue _catalogue;
    const MediaCache _cache;
    MediaUniqueIds _uniqueIds;
    MediaHeads _heads;
    MediaLoads _loads;
};

} // namespace libkavro
