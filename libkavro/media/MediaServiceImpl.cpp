/*
 * Joins the parts of the media service behind one class: most calls pass straight on to the
 * catalogue, the file cache, the unique ids, the file heads or the loads. The unique ids, heads
 * and loads are all built on the same catalogue, whose mutex guards the records. Completing a
 * record on request and removing an object are worked out here, because they combine the catalogue
 * with the queue, the connection or the file service. Those three are held weakly, so a method
 * that needs one locks it first and gives up early when it is gone.
 */
#include "media/MediaServiceImpl.h"
#include "media/MediaAnswers.h"

#include "connection/ConnectionServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/Logging.h"
#include "media/MediaObjectFiles.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"

#include <algorithm>
#include <fmt/format.h>
#include <tuple>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {

// Camera ids need both the IPPT protocol and the feature flag; a null connection gives false. The
// constructor asks once and keeps the answer, so a flag changed later does not alter a running
// service.
bool usesCameraIds(const std::shared_ptr<ConnectionServiceImpl>& connection) {
    return connection && connection->getCameraProtocol() == Protocol::IPPT &&
           connection->isFeatureFlagSet(FeatureFlag::IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS);
}

} // namespace

// Members are built in the order the class declares them, not the order of this list, so
// `_useCameraUniqueIds` has to be declared before the parts that are given it. The heads and loads
// receive `*this` before construction is finished: their constructors may keep it but not call
// through it, and shared_from_this has no owner yet. A null connection is accepted and leaves the
// queue empty, so getMediaObjectInfo then answers OPERATION_FAILED.
MediaServiceImpl::MediaServiceImpl(const Dependencies& dependencies,
                                   const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _dependencies(dependencies),
      _connection(connection),
      _fileService(dependencies.fileService),
      _queueService(connection ? connection->getQueueService() : nullptr),
      _useCameraUniqueIds(usesCameraIds(connection)),
      _backgroundLoading(dependencies.configuration.mediaObjectInfoBackgroundLoading),
      _cache(dependencies.fileService),
      _uniqueIds(_catalogue, _cache, connection, _useCameraUniqueIds),
      _heads(*this, _catalogue, _cache, _dependencies, _queueService),
      _loads(*this, _catalogue, connection, _fileService, _queueService, _useCameraUniqueIds) {}

MediaServiceImpl::~MediaServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing media service"; }

std::vector<std::string> MediaServiceImpl::getAllMediaObjectIds() { return _catalogue.allIds(); }

std::vector<FileFormat> MediaServiceImpl::getSupportedFileFormats(const std::string& id) {
    return _catalogue.formatsOf(id);
}

// The `libkavro::` prefix is needed: inside the class the plain name finds this member and hides
// the free function that searches a record. A null object and a format the object lacks both give
// null.
FileInfo* MediaServiceImpl::getFileInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format) {
    if (!object) return nullptr;
    std::lock_guard lock(_catalogue.mutex());
    return libkavro::getFileInfo(*object, format);
}

// Hands out the record with no lock held afterwards. Methods that go on to read its files take the
// catalogue's mutex for that, as getPreferredExifFormat does.
std::shared_ptr<MediaObjectInfo> MediaServiceImpl::getObjectInfo(const std::string& id) { return _catalogue.get(id); }

std::string MediaServiceImpl::getLatestMediaObjectId() { return _catalogue.latestId(); }

bool MediaServiceImpl::isInitialized() { return _catalogue.isInitialized(); }

void MediaServiceImpl::setInitialized() { _catalogue.setInitialized(); }

// Only compares the pointer with null and never reads through it, so it needs no lock of its own.
bool MediaServiceImpl::isFileFormatAvailable(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format) {
    return getFileInfo(object, format) != nullptr;
}

void MediaServiceImpl::initialize(bool force) { _catalogue.initialize(force); }

// Answers in one of two ways: at once with a null handle (no queue, unknown id, record already
// complete), or later from a queued sub-task whose handle is returned. The queue is checked first,
// so without it even a complete record is answered with OPERATION_FAILED.
std::shared_ptr<Task> MediaServiceImpl::getMediaObjectInfo(const std::string& id, Priority priority,
                                                           std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
        return nullptr;
    }
    std::optional<Result> complete;
    std::shared_ptr<MediaObjectInfo> object;
    {
        // Lookup, completeness test and building the result share one lock, so the record cannot
        // change between the test and the result. The answer itself waits in `complete` until the
        // lock is released, which keeps the application's callback out of the locked section.
        std::lock_guard lock(_catalogue.mutex());
        object = _catalogue.objectsLocked().get(id);
        if (object && isObjectInfoInitialized(*object)) complete = makeMediaObjectResult(*object);
    }
    if (!object) {
        answerThroughDoor(callback, Result(ResultCode::DOES_NOT_EXIST, makeResultPayload()));
        return nullptr;
    }
    if (complete) {
        answerThroughDoor(callback, *complete);
        return nullptr;
    }
    SubTask subTask = makeLoadFileInfoSubTask(object, {});
    // preloadMediaObjectInfo passes no callback; the sub-task then runs just to complete the
    // record.
    if (callback) subTask.addResultCallback([callback](const Result& result) { answerApplication(callback, result); });
    return queue->executeSubTask(std::move(subTask), priority, QTask::Tag::NONE);
}

// Nobody waits for this load: no callback goes in and the returned handle is dropped. With
// background loading switched off in the configuration it does nothing, and the record is
// completed when getMediaObjectInfo is first asked for it.
void MediaServiceImpl::preloadMediaObjectInfo(const std::string& id) {
    if (_backgroundLoading) getMediaObjectInfo(id, Priority::BACKGROUND, nullptr);
}

// Drops an object from the catalogue, reports it and deletes its cached files. The connection and
// the file service are both secured before anything changes, so an object never leaves the
// catalogue without its event and its clean-up. An unknown id, such as one removed before, fires
// no event.
void MediaServiceImpl::removeObjectInfo(const std::string& id) {
    const auto connection = _connection.lock();
    const auto fileService = _fileService.lock();
    if (!connection || !fileService) return;
    std::lock_guard lock(_catalogue.mutex());
    // This shared pointer keeps the record alive after the catalogue lets it go; the loop below
    // still walks its files.
    const auto object = _catalogue.objectsLocked().get(id);
    if (!object) return;
    // Removal comes before the event, so a listener told of it no longer finds the id in the
    // catalogue.
    _catalogue.objectsLocked().remove(id);
    connection->fireEvent(EventType::OBJECT_REMOVED, id);
    for (const FileInfo& file : object->files) {
        // An empty path means the file has no place in the cache, so there is nothing to delete
        // for it.
        const std::string path = getDownloadPath(file, false);
        if (!path.empty()) fileService->removeFile(path);
    }
}

std::vector<std::string> MediaServiceImpl::filterMediaObjects(const std::vector<std::string>& ids,
                                                              const MediaFilter& filter) {
    return _catalogue.filter(ids, filter);
}

std::vector<std::string> MediaServiceImpl::sortMediaObjectsByDate(const std::vector<std::string>& ids,
                                                                  SortDirection direction) {
    return _catalogue.sortByDate(ids, direction);
}

void MediaServiceImpl::generateUniqueImageIds(MediaObjectInfo& object, std::optional<std::time_t> creationTime) {
    _uniqueIds.generateUniqueImageIds(object, creationTime);
}

std::optional<std::string> MediaServiceImpl::getUniqueImageId(const std::string& path) {
    return _uniqueIds.getUniqueImageId(path);
}

bool MediaServiceImpl::setUniqueImageId(const std::string& path, const std::string& id) {
    return _uniqueIds.setUniqueImageId(path, id);
}

std::optional<std::string> MediaServiceImpl::migrateUniqueId(const std::string& fileName, int64_t size) {
    return _uniqueIds.migrateUniqueId(fileName, size);
}

std::map<std::string, std::string> MediaServiceImpl::migrateToCameraUniqueIds(const std::set<std::string>& oldIds) {
    return _uniqueIds.migrateToCameraUniqueIds(oldIds);
}

std::shared_ptr<Task> MediaServiceImpl::loadMediaMetadata(const std::string& id, FileFormat format, Priority priority,
                                                          std::shared_ptr<ResultCallback> callback) {
    return _heads.loadMediaMetadata(id, format, priority, std::move(callback));
}

std::shared_ptr<Task> MediaServiceImpl::getMediaObjectExifInfo(const std::string& id, FileFormat format,
                                                               Priority priority,
                                                               std::shared_ptr<ResultCallback> callback) {
    return _heads.getMediaObjectExifInfo(id, format, priority, std::move(callback));
}

// For a caller that already has a task: the Exif load joins it, where getMediaObjectExifInfo takes
// an id and a priority instead.
std::shared_ptr<Task> MediaServiceImpl::loadMediaObjectExifInfo(const std::shared_ptr<MediaObjectInfo>& object,
                                                                FileFormat format,
                                                                std::shared_ptr<ResultCallback> callback,
                                                                const std::shared_ptr<TaskImpl>& task) {
    return _heads.loadMediaObjectExifInfo(object, format, std::move(callback), task);
}

SubTask MediaServiceImpl::makeLoadFileHeadSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                                  uint64_t headSize) {
    return _heads.makeLoadFileHeadSubTask(object, file, headSize);
}

SubTask MediaServiceImpl::loadHeadAndParseMetadata(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                                   uint64_t headSize, std::shared_ptr<ResultCallback> callback,
                                                   const std::shared_ptr<TaskImpl>& task, int refetches) {
    return _heads.loadHeadAndParseMetadata(object, file, headSize, std::move(callback), task, refetches);
}

void MediaServiceImpl::loadExifCached(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                      const std::string& path, const std::shared_ptr<ResultCallback>& callback) {
    _heads.loadExifCached(object, file, path, callback);
}

SubTask MediaServiceImpl::makeLoadExifPartialSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                                     const FileInfo& file) {
    return _heads.makeLoadExifPartialSubTask(object, file);
}

// The path may be empty, and says nothing of whether the file exists. Callers test for both, as
// getMediaObjectFileCacheUrl does, before they use it.
std::string MediaServiceImpl::getDownloadPath(const FileInfo& file, bool cacheOnly) {
    return _cache.downloadPath(file, cacheOnly);
}

std::string MediaServiceImpl::getFileHeadCachePath(const FileInfo& file) { return _cache.headPath(file); }

bool MediaServiceImpl::fileExists(const std::string& path) const { return _cache.fileExists(path); }

StoreRoot MediaServiceImpl::storeRoot() const { return _cache.storeRoot(); }

bool MediaServiceImpl::writeToFile(const std::string& path, const std::vector<uint8_t>& bytes, bool overwrite) {
    return _cache.writeToFile(path, bytes, overwrite);
}

std::shared_ptr<Task> MediaServiceImpl::loadMediaObject(const std::string& id, FileFormat format,
                                                        std::shared_ptr<ResultCallback> callback,
                                                        std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                        std::optional<Priority> priority) {
    return _loads.loadMediaObject(id, format, std::move(callback), integral, chunkSize, priority);
}

// Differs from the overload above in its last argument alone: a task to load on in place of a
// priority. Passing a null task pointer variable still selects this one, since overloads are
// chosen by type.
std::shared_ptr<Task> MediaServiceImpl::loadMediaObject(const std::string& id, FileFormat format,
                                                        std::shared_ptr<ResultCallback> callback,
                                                        std::optional<bool> integral, std::optional<int64_t> chunkSize,
                                                        const std::shared_ptr<TaskImpl>& task) {
    return _loads.loadMediaObject(id, format, std::move(callback), integral, chunkSize, task);
}

// The chunk size is unsigned here but signed in loadMediaObject. A negative value must be dealt
// with before it gets this far: converted, -1 would become 18446744073709551615 bytes.
SubTask MediaServiceImpl::makeLoadFileByFormatSubTask(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format,
                                                      bool integral, std::optional<uint64_t> chunkSize,
                                                      const std::shared_ptr<LoadProgress>& progress) {
    return _loads.makeLoadFileByFormatSubTask(object, format, integral, chunkSize, progress);
}

// Refuses a load in one request. The refusal is wrapped in a sub-task with a ready result, so a
// caller can run it and receive the answer like that of any other sub-task.
SubTask MediaServiceImpl::makeLoadMediaObjectIntegralSubTask(const std::shared_ptr<MediaObjectInfo>&, const FileInfo&) {
    return SubTask::make(Result(ResultCode::OPERATION_NOT_SUPPORTED));
}

uint64_t MediaServiceImpl::determinePartialChunkSize() { return _loads.determinePartialChunkSize(); }

Result MediaServiceImpl::completeDownload(DownloadFile& part, const std::string& finalPath, const FileInfo& file,
                                          uint64_t written) {
    return _loads.completeDownload(part, finalPath, file, written);
}

bool MediaServiceImpl::checkIfMediaObjectLoadIsObsolete(FileFormat format,
                                                        const std::shared_ptr<MediaObjectInfo>& object,
                                                        int64_t expectedPartSize,
                                                        const std::shared_ptr<LoadProgress>& progress) {
    return _loads.checkIfMediaObjectLoadIsObsolete(format, object, expectedPartSize, progress);
}

void MediaServiceImpl::fireLoadProgressEvent(uint64_t loaded, uint64_t total, const std::string& id, FileFormat format,
                                             LoadProgress& progress) {
    _loads.fireLoadProgressEvent(loaded, total, id, format, progress);
}

// The callback is moved on because the loads take over answering it; nothing here may use it after
// this call.
std::shared_ptr<Task> MediaServiceImpl::preloadMediaObjectFiles(const std::vector<std::string>& ids,
                                                                const std::vector<FileFormat>& formats,
                                                                std::optional<int64_t> chunkSize, Priority priority,
                                                                std::shared_ptr<ResultCallback> callback) {
    return _loads.preloadMediaObjectFiles(ids, formats, chunkSize, priority, std::move(callback));
}

} // namespace libkavro
