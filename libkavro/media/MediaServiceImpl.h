#pragma once

#include "connection/Dependencies.h"
#include "foundation/Result.h"
#include "media/MediaObjectMap.h"
#include "media/MediaService.h"
#include "queue/engine/SubTask.h"

#include <atomic>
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
//
// Threads: every operation may be called from any thread (library users, the task-queue worker, the camera's
// event thread). `_catalogueMutex` guards the catalogue, `latestMediaObjectId` and the initialisation state, and
// every change of a catalogued object's fields; it is recursive because the catalogue's operations call each other.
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

    // ---- unique ids
    // Fills every file's id by the connection's scheme; the caller holds the catalogue lock.
    void generateUniqueImageIds(MediaObjectInfo& object);
    void generateUniqueIdsEppn(MediaObjectInfo& object, bool useMainFile, bool renameReference);
    void applyCameraUniqueIds(MediaObjectInfo& object);
    void generateUniqueIdsIpptEpxt(MediaObjectInfo& object);

    // The file's local path (the cache when `cacheOnly`, else by its format's download type); empty without a
    // unique id, a cache name or the file store.
    std::string getDownloadPath(const FileInfo& file, bool cacheOnly);
    // Logs how many photos and videos the catalogue holds.
    void outputMediaObjectCounts();

    // Writes the largest JPEG preview embedded in the image file `source` to `output`; see
    // extractLargestEmbeddedJpg (files/EmbeddedJpg.h) for the guarantees and the failures.
    static Result extractEmbeddedJpg(const std::string& source, const std::string& output);

protected:
    enum class CatalogueState {
        EMPTY,
        INITIALIZING,
        INITIALIZED,
    };

    const Dependencies _dependencies;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    const std::weak_ptr<FileServiceImpl> _fileService;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    const bool _useCameraUniqueIds;
    const bool _backgroundLoading;
    // Guards `_latestMediaObjectId`, `_catalogue`, `_catalogueState` and the fields of every catalogued object.
    // Recursive; taken before the connection's and the queue's locks, never while a callback of the user runs.
    mutable std::recursive_mutex _catalogueMutex;
    std::string _latestMediaObjectId;
    MediaObjectMap _catalogue;
    CatalogueState _catalogueState = CatalogueState::EMPTY;
};

} // namespace libkavro
