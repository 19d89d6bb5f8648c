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

bool usesCameraIds(const std::shared_ptr<ConnectionServiceImpl>& connection) {
    return connection && connection->getCameraProtocol() == Protocol::IPPT &&
           connection->isFeatureFlagSet(FeatureFlag::IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS);
}

} // namespace

MediaServiceImpl::MediaServiceImpl(const Dependencies& dependencies,
                                   const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _dependencies(dependencies),
      _connection(connection),
      _fileService(dependencies.fileService),
      _queueService(connection ? connection->getQueueService() : nullptr),
      _useCameraUniqueIds(usesCameraIds(connection)),
      _backgroundLoading(dependencies.configuration.mediaObjectInfoBackgroundLoading) {}

MediaServiceImpl::~MediaServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing media service"; }

std::vector<std::string> MediaServiceImpl::getAllMediaObjectIds() {
    std::lock_guard lock(_catalogueMutex);
    return _catalogue.getAllMediaIds();
}

std::vector<FileFormat> MediaServiceImpl::getSupportedFileFormats(const std::string& id) {
    std::lock_guard lock(_catalogueMutex);
    std::vector<FileFormat> formats;
    if (const auto object = _catalogue.get(id)) {
        for (const FileInfo& file : object->files) formats.push_back(file.format);
    }
    return formats;
}

FileInfo* MediaServiceImpl::getFileInfo(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format) {
    if (!object) return nullptr;
    std::lock_guard lock(_catalogueMutex);
    return libkavro::getFileInfo(*object, format);
}

std::shared_ptr<MediaObjectInfo> MediaServiceImpl::getObjectInfo(const std::string& id) {
    std::lock_guard lock(_catalogueMutex);
    return _catalogue.get(id);
}

std::string MediaServiceImpl::getLatestMediaObjectId() {
    std::lock_guard lock(_catalogueMutex);
    return _latestMediaObjectId;
}

bool MediaServiceImpl::isInitialized() {
    std::lock_guard lock(_catalogueMutex);
    return _catalogueState == CatalogueState::INITIALIZED;
}

void MediaServiceImpl::setInitialized() {
    std::lock_guard lock(_catalogueMutex);
    _catalogueState = CatalogueState::INITIALIZED;
}

bool MediaServiceImpl::isFileFormatAvailable(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format) {
    return getFileInfo(object, format) != nullptr;
}

void MediaServiceImpl::initialize(bool force) {
    std::lock_guard lock(_catalogueMutex);
    if (_catalogueState == CatalogueState::INITIALIZING) return;
    if (_catalogueState == CatalogueState::INITIALIZED && !force) return;
    LogStream::debug(DefaultLogTag) << "initializing media service";
    _catalogueState = CatalogueState::INITIALIZING;
    _latestMediaObjectId.clear();
    _catalogue.clear();
}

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
        std::lock_guard lock(_catalogueMutex);
        object = _catalogue.get(id);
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
    if (callback) subTask.addResultCallback([callback](const Result& result) { answerApplication(callback, result); });
    return queue->executeSubTask(std::move(subTask), priority, QTask::Tag::NONE);
}

void MediaServiceImpl::preloadMediaObjectInfo(const std::string& id) {
    if (_backgroundLoading) getMediaObjectInfo(id, Priority::BACKGROUND, nullptr);
}

void MediaServiceImpl::removeObjectInfo(const std::string& id) {
    const auto connection = _connection.lock();
    const auto fileService = _fileService.lock();
    if (!connection || !fileService) return;
    std::lock_guard lock(_catalogueMutex);
    const auto object = _catalogue.get(id);
    if (!object) return;
    _catalogue.remove(id);
    connection->fireEvent(EventType::OBJECT_REMOVED, id);
    for (const FileInfo& file : object->files) {
        const std::string path = getDownloadPath(file, false);
        if (!path.empty()) fileService->removeFile(path);
    }
}

std::vector<std::string> MediaServiceImpl::filterMediaObjects(const std::vector<std::string>& ids,
                                                              const MediaFilter& filter) {
    const bool anyType = filter.includeDng || filter.includeJpg || filter.includeVideo;
    std::vector<std::string> passed;
    std::lock_guard lock(_catalogueMutex);
    for (const std::string& id : ids) {
        const auto object = _catalogue.get(id);
        if (!object) continue;
        bool pass = false;
        if (anyType) {
            const FileInfo* jpg = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG);
            const bool typeMatch = (filter.includeVideo && libkavro::getFileInfo(*object, FileFormat::VIDEO)) ||
                                   (filter.includeDng && libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_DNG)) ||
                                   (filter.includeJpg && jpg && !jpg->embedded);
            pass = typeMatch && (!filter.favorite || object->favorite == filter.favorite);
        } else {
            pass = filter.favorite && object->favorite == filter.favorite;
        }
        if (pass) passed.push_back(id);
    }
    return passed;
}

std::vector<std::string> MediaServiceImpl::sortMediaObjectsByDate(const std::vector<std::string>& ids,
                                                                  SortDirection direction) {
    std::vector<std::pair<std::time_t, std::string>> keyed;
    {
        std::lock_guard lock(_catalogueMutex);
        for (const std::string& id : ids) {
            if (const auto object = _catalogue.get(id)) keyed.emplace_back(creationTimeOf(*object), id);
        }
    }
    std::sort(keyed.begin(), keyed.end());
    if (direction == SortDirection::DESCENDING) std::reverse(keyed.begin(), keyed.end());
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& [time, id] : keyed) sorted.push_back(std::move(id));
    return sorted;
}

std::string MediaServiceImpl::getDownloadPath(const FileInfo& file, bool cacheOnly) {
    if (!file.uniqueId) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not determine download path - uniqueId is missing";
        return {};
    }
    const auto name = MediaUtils::getCacheFilename(file);
    if (!name) return {};
    const auto fileService = _fileService.lock();
    if (!fileService) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not determine download path - fileService is gone";
        return {};
    }
    const auto type = cacheOnly ? FileServiceImpl::DownloadType::CACHE : MediaUtils::getDownloadType(file.format);
    return fileService->getFilePath(*name, type).string();
}

void MediaServiceImpl::outputMediaObjectCounts() {
    std::lock_guard lock(_catalogueMutex);
    size_t videos = 0;
    for (const auto& object : _catalogue) {
        if (libkavro::getFileInfo(*object, FileFormat::VIDEO)) ++videos;
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: found {} photos and {} videos on the camera",
                                                   _catalogue.size() - videos, videos);
}

} // namespace libkavro
