#include "media/MediaServiceImpl.h"
#include "media/MediaAnswers.h"

#include "connection/ConnectionServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/Logging.h"
#include "media/MediaObjectFiles.h"
#include "queue/engine/QueueServiceImpl.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <tuple>
#include <utility>

namespace libkavro {

using media_answers::answer;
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
        answer(callback, Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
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
        answer(callback, Result(ResultCode::DOES_NOT_EXIST, makeResultPayload()));
        return nullptr;
    }
    if (complete) {
        answer(callback, *complete);
        return nullptr;
    }
    SubTask subTask = makeLoadFileInfoSubTask(object, {});
    if (callback) subTask.addResultCallback([callback](const Result& result) { callback->onResult(result); });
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

// ---- unique ids

void MediaServiceImpl::generateUniqueImageIds(MediaObjectInfo& object) {
    const auto connection = _connection.lock();
    if (!connection) return;
    const Protocol protocol = connection->getCameraProtocol();
    const CameraConfiguration config = connection->getCameraConfig();
    const bool fromMainFile = config.hasFlag(CameraFlag::UNIQUE_ID_FROM_MAIN_FILE);
    if (protocol == Protocol::EPPN || protocol == Protocol::EPPC) {
        generateUniqueIdsEppn(object, fromMainFile, false);
    } else if (protocol == Protocol::IPPT && config.hasFlag(CameraFlag::EPPN_UNIQUE_IDS)) {
        generateUniqueIdsEppn(object, fromMainFile, true);
    } else if (_useCameraUniqueIds) {
        applyCameraUniqueIds(object);
    } else {
        generateUniqueIdsIpptEpxt(object);
    }
}

void MediaServiceImpl::generateUniqueIdsEppn(MediaObjectInfo& object, bool useMainFile, bool renameReference) {
    const FileInfo* reference = nullptr;
    if (useMainFile) {
        reference = libkavro::getMainFileInfo(object);
    } else {
        reference = libkavro::getFileInfo(object, FileFormat::FULL_SIZE_JPG);
        if (!reference) reference = libkavro::getFileInfo(object, FileFormat::VIDEO);
    }
    if (!reference) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not find a reference format";
        return;
    }
    if (reference->name.empty() || reference->size <= 0) {
        LogStream::error(DefaultLogTag)
            << "MediaServiceImpl: reference format does not contain enough metadata for id generation";
        return;
    }
    std::string name = reference->name;
    const auto isLetter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (renameReference && name.size() >= 4 && isLetter(name[0]) && isDigit(name[1])) {
        name = fmt::format("DO0{}", name.substr(1));
    }
    const std::string id = MediaUtils::generateUniqueIdV2(name, reference->size);
    for (FileInfo& file : object.files) file.uniqueId = id;
}

void MediaServiceImpl::applyCameraUniqueIds(MediaObjectInfo& object) {
    if (!object.uniqueId) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: FATAL - cameraProvidedUniqueId is missing";
        return;
    }
    for (FileInfo& file : object.files) file.uniqueId = object.uniqueId;
}

void MediaServiceImpl::generateUniqueIdsIpptEpxt(MediaObjectInfo& object) {
    const std::time_t time = MediaUtils::getTimeFromStamp(object.creationDate);
    if (time <= 0) {
        LogStream::warn(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: media object {} has an invalid creationDate - unique ids cannot be generated",
            object.id);
        return;
    }
    for (FileInfo& file : object.files) {
        if (!file.name.empty() && file.size > 0) {
            file.uniqueId = MediaUtils::generateUniqueId(file.name, time, file.size);
        } else {
            // Said of every thumbnail on a camera that lists no thumbnail sizes: appended, without streams or
            // formatting, which made up half of the listing of such a camera.
            logMessage(LogLevel::WARN,
                       "MediaServiceImpl: not enough metadata to accurately generate a full unique id for " +
                           object.name + " " + toString(file.format),
                       DefaultLogTag);
        }
    }
}

std::optional<std::string> MediaServiceImpl::getUniqueImageId(const std::string& path) {
    if (!_connection.lock()) return std::nullopt;
    const auto tail = MediaUtils::getSdkHeaderUniqueImageId(path);
    if (_useCameraUniqueIds) {
        if (auto camera = MediaUtils::getCameraUniqueImageId(path)) return camera;
    }
    return tail;
}

bool MediaServiceImpl::setUniqueImageId(const std::string& path, const std::string& id) {
    if (!_connection.lock() || _useCameraUniqueIds) return false;
    return MediaUtils::setSdkHeaderUniqueImageId(path, id);
}

std::optional<std::string> MediaServiceImpl::migrateUniqueId(const std::string& fileName, int64_t size) {
    const auto connection = _connection.lock();
    if (!connection) return std::nullopt;
    const bool byJpg = connection->getCameraConfig().hasFlag(CameraFlag::MIGRATE_ID_BY_FULL_SIZE_JPG);
    const std::string clean = MediaUtils::cleanAppFilename(fileName);
    std::lock_guard lock(_catalogueMutex);
    for (const auto& object : _catalogue) {
        const FileInfo* reference =
            byJpg ? libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG) : libkavro::getMainFileInfo(*object);
        if (!reference) continue;
        const bool match = std::any_of(object->files.begin(), object->files.end(),
                                       [&](const FileInfo& file) { return file.size == size && file.name == clean; });
        if (match) return MediaUtils::generateUniqueIdV2(reference->name, reference->size);
    }
    return std::nullopt;
}

std::map<std::string, std::string> MediaServiceImpl::migrateToCameraUniqueIds(const std::set<std::string>& oldIds) {
    std::map<std::string, std::string> migrated;
    if (oldIds.empty()) {
        LogStream::info(DefaultLogTag) << "MediaServiceImpl::migrateToCameraUniqueIds called with no ids";
        return migrated;
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: attempting to migrate {} ids..", oldIds.size());
    {
        std::lock_guard lock(_catalogueMutex);
        for (const auto& object : _catalogue) {
            if (!object->uniqueId) continue;
            const std::time_t time = MediaUtils::getTimeFromStamp(object->creationDate);
            if (time < 1) {
                LogStream::warn(DefaultLogTag)
                    << "MediaServiceImpl: unique id generation failure while migrating - invalid timestamp";
                continue;
            }
            for (const FileInfo& file : object->files) {
                if (file.name.empty() || file.size <= 0) {
                    LogStream::warn(DefaultLogTag)
                        << "MediaServiceImpl: unique id generation failure while migrating - not enough metadata";
                    continue;
                }
                const std::string old = MediaUtils::generateUniqueId(file.name, time, file.size);
                if (oldIds.contains(old)) migrated[old] = *object->uniqueId;
            }
        }
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: found {}/{} matching media objects",
                                                   migrated.size(), oldIds.size());
    return migrated;
}

} // namespace libkavro
