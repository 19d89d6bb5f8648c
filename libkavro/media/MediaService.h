#pragma once

#include "foundation/Callbacks.h"
#include "foundation/DateTimeData.h"
#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace libkavro {

class Task;

// The application's door to the media catalogue of one connection: the ids of the camera's objects, their
// formats and records, filters and date sorts, and the unique image ids of files.
//
// Operations that answer with a task return the task queue's handle, or null when they answered at once; they
// never throw and answer their callback exactly once.
class MediaService {
public:
    virtual ~MediaService() = default;

    // Newest first once the catalogue is listed.
    virtual std::vector<std::string> getAllMediaObjectIds() = 0;
    // The formats of the object's files in file order; empty for an unknown id.
    virtual std::vector<FileFormat> getSupportedFileFormats(const std::string& id) = 0;
    // The object's record, completed from the camera first when its main file is not yet known.
    virtual std::shared_ptr<Task> getMediaObjectInfo(const std::string& id, Priority priority,
                                                     std::shared_ptr<ResultCallback> callback) = 0;
    // Brings one file of the object into the local cache and answers a LoadMediaResult naming it: at once from
    // the cache, else from the camera (thumbnails in one request, full-size files in resumable chunks of
    // `chunkSize` bytes, or of the connection's size). `integral` asks for the whole file in one request, which no
    // camera road offers. Every load answers once and reports its own PROGRESS_OBJECT_LOADING events.
    // No progress event of a load reaches the listener after the load's answer: the answer comes once an event of
    // the load in the listener's hands has returned, and those still queued then are dropped (a final 100 % too:
    // the answer says how the load ended). The answer waits for nothing else, so a listener may wait inside a progress
    // event for another operation's answer; waiting there for this load's own answer waits for itself.
    virtual std::shared_ptr<Task> loadMediaObject(const std::string& id, FileFormat format,
                                                  std::shared_ptr<ResultCallback> callback,
                                                  std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                  std::optional<Priority> priority) = 0;
    // The unique id of an image file on disk.
    virtual std::optional<std::string> getUniqueImageId(const std::string& path) = 0;
    // Writes `id` into the image file; true on success.
    virtual bool setUniqueImageId(const std::string& path, const std::string& id) = 0;
    // The id the catalogue now gives a file once known by this name and size.
    virtual std::optional<std::string> migrateUniqueId(const std::string& fileName, int64_t size) = 0;
    // For earlier per-file ids: each one found in the catalogue to the camera's id of its object.
    virtual std::map<std::string, std::string> migrateToCameraUniqueIds(const std::set<std::string>& oldIds) = 0;
    // The ids, in input order, whose objects pass the filter.
    virtual std::vector<std::string> filterMediaObjects(const std::vector<std::string>& ids,
                                                        const MediaFilter& filter) = 0;
    // The ids of catalogued objects by creation time.
    virtual std::vector<std::string> sortMediaObjectsByDate(const std::vector<std::string>& ids,
                                                            SortDirection direction) = 0;

    // The metadata of the object's FULL_SIZE_JPG, FULL_SIZE_DNG or VIDEO file, read from the cached file or from
    // a head of the file fetched for it; never the whole file.
    virtual std::shared_ptr<Task> loadMediaMetadata(const std::string& id, FileFormat format, Priority priority,
                                                    std::shared_ptr<ResultCallback> callback) = 0;
    // The object, once its file of `format` carries its Exif; at once when it already does.
    virtual std::shared_ptr<Task> getMediaObjectExifInfo(const std::string& id, FileFormat format, Priority priority,
                                                         std::shared_ptr<ResultCallback> callback) = 0;

    // Loads, for each object, the first of `formats` it has, all on one task; answers once when every id has: SUCCESS
    // when all loaded, else OPERATION_FAILED. Each load's progress keeps to `loadMediaObject`'s order, so none comes
    // after the preload's answer.
    virtual std::shared_ptr<Task> preloadMediaObjectFiles(const std::vector<std::string>& ids,
                                                          const std::vector<FileFormat>& formats,
                                                          std::optional<int64_t> chunkSize, Priority priority,
                                                          std::shared_ptr<ResultCallback> callback) = 0;
    // The local path of the object's file when it lies in the cache; none for formats that are never cached.
    virtual std::optional<std::string> getMediaObjectFileCacheUrl(const std::string& id, FileFormat format) = 0;

    // ---- changes on the camera and its storages
    // SUCCESS with a StorageInfo: the available storages and the photo storage option.
    virtual std::shared_ptr<Task> getStorageInfo(Priority priority, std::shared_ptr<ResultCallback> callback) = 0;
    // Deletes every file of the object on the camera; the catalogue follows the camera's removal events.
    virtual std::shared_ptr<Task> deleteMediaObjectFile(const std::string& id, Priority priority,
                                                        std::shared_ptr<ResultCallback> callback) = 0;
    // Deletes the objects, reporting progress per whole object; the final report is success at 100 % only when
    // every known object went, else a failure (unknown ids are skipped).
    virtual std::shared_ptr<Task> deleteMediaObjects(const std::vector<std::string>& ids, Priority priority,
                                                     std::shared_ptr<ProgressCallback> progress) = 0;
    // Sets (true) or clears the object's rating on the camera.
    virtual std::shared_ptr<Task> markMediaObjectAsFavorite(bool favorite, const std::string& id, Priority priority,
                                                            std::shared_ptr<ResultCallback> callback) = 0;
    virtual std::shared_ptr<Task> setDateTime(const DateTimeData& dateTime, Priority priority,
                                              std::shared_ptr<ResultCallback> callback) = 0;
    // Formats the first available SD card, never another storage.
    virtual std::shared_ptr<Task> formatStore(Priority priority, std::shared_ptr<ResultCallback> callback) = 0;
};

} // namespace libkavro
