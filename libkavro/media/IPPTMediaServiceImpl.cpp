/*
 * Gives a PTP connection its media service by passing most calls on to three helpers, for listing,
 * file requests and object events, and by loading missing file details itself. The helpers are
 * handed this service and its catalogue, whose mutex guards the objects. A file-info load collects
 * one property request per incomplete file under that mutex, then lets the queue run them; each
 * answer is decoded into the catalogue, and the end of the task reads the object back from there.
 * Results are delivered only after the mutex is released.
 */
#include "media/IPPTMediaServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaObjectProperties.h"
#include "media/ObjectHandles.h"
#include "media/ObjectPropertyList.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace libkavro {

namespace {

// Whether every element of an object property list names `handle`: the answer to a question about one object.
bool namesOnly(std::span<const uint8_t> list, uint32_t handle) {
    bool only = true;
    decodeObjectPropertyList(list,
                             [&](const ObjectPropertyElement& element) { only = only && element.handle == handle; });
    return only;
}

} // namespace

// The helpers are built from members of the base class, which is complete before them. They
// receive *this while this constructor is still running, and initialize is called only once all
// three exist.
IPPTMediaServiceImpl::IPPTMediaServiceImpl(const Dependencies& dependencies,
                                           const std::shared_ptr<IPPTConnectionServiceImpl>& connection)
    : MediaServiceImpl(dependencies, connection),
      _ipptConnection(connection),
      _listing(*this, _catalogue, _dependencies, connection, _useCameraUniqueIds),
      _fileRequests(*this, _catalogue, _cache, connection, _queueService),
      _objectEvents(*this, _catalogue, _dependencies, connection, _queueService) {
    initialize(false);
    if (_useCameraUniqueIds)
        LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: using camera provided unique image ids";
}

// Asked anew on each call and not stored, because the connection is held weakly and may end before
// the service does.
std::optional<CameraModel> IPPTMediaServiceImpl::cameraModel() const {
    const auto connection = _ipptConnection.lock();
    const auto info = connection ? connection->getInfoServiceImpl() : nullptr;
    if (!info) return std::nullopt;
    return info->getCameraModel();
}

void IPPTMediaServiceImpl::handleObjectAddedEvent(uint32_t handle) { _objectEvents.handleObjectAddedEvent(handle); }

void IPPTMediaServiceImpl::removeObjectHandle(uint32_t handle) { _objectEvents.removeObjectHandle(handle); }

void IPPTMediaServiceImpl::reloadMediaRating(const std::string& objectId) { _objectEvents.reloadMediaRating(objectId); }

bool IPPTMediaServiceImpl::browseMediaObjects(const std::function<void(int)>& progress) {
    return _listing.browseMediaObjects(progress);
}

bool IPPTMediaServiceImpl::loadMediaObjectInfos(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                const std::function<void(size_t)>& itemsLoaded, size_t objects,
                                                ListedHandles& listed) {
    return _listing.loadMediaObjectInfos(connection, itemsLoaded, objects, listed);
}

bool IPPTMediaServiceImpl::addObjectHandle(uint32_t handle) { return _listing.addObjectHandle(handle); }

// `listed` may be null: the file-info completion below passes none, as it decodes the answer about
// one object and takes no part in a listing.
size_t IPPTMediaServiceImpl::processObjectMetadata(const uint8_t* bytes, size_t length, ListedHandles* listed) {
    return _listing.processObjectMetadata(bytes, length, listed);
}

void IPPTMediaServiceImpl::patchMediaObject(const std::shared_ptr<MediaObjectInfo>& object) {
    _listing.patchMediaObject(object);
}

SubTask IPPTMediaServiceImpl::makeLoadThumbNailSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                                       const FileInfo& file,
                                                       const std::shared_ptr<LoadProgress>& progress) {
    return _fileRequests.makeLoadThumbNailSubTask(object, file, progress);
}

SubTask IPPTMediaServiceImpl::makeLoadFileHeadSubTaskImpl(const std::shared_ptr<MediaObjectInfo>& object,
                                                          const FileInfo& file, uint64_t headSize) {
    return _fileRequests.makeLoadFileHeadSubTaskImpl(object, file, headSize);
}

void IPPTMediaServiceImpl::loadMediaObjectPart(const std::optional<FileInfo>& file,
                                               const std::shared_ptr<MediaObjectInfo>& object,
                                               const std::shared_ptr<DownloadFile>& part,
                                               std::function<bool(uint64_t)> obsoleteCheck, uint64_t length,
                                               uint64_t offset, uint64_t totalSize,
                                               std::vector<std::shared_ptr<QCommand>>& commands,
                                               const std::shared_ptr<LoadProgress>& progress) {
    _fileRequests.loadMediaObjectPart(file, object, part, std::move(obsoleteCheck), length, offset, totalSize, commands,
                                      progress);
}

// ---- file info

SubTask IPPTMediaServiceImpl::makeLoadFileInfoSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                                      std::vector<FileFormat> formats) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue || !object) {
        return SubTask::make(Result(ResultCode::OPERATION_FAILED, makeResultPayload()));
    }
    // An empty list means the full-size formats and the video, not "no formats"; a preview is
    // loaded only when it is named.
    if (formats.empty()) formats = {FileFormat::FULL_SIZE_JPG, FileFormat::FULL_SIZE_DNG, FileFormat::VIDEO};
    const std::weak_ptr<IPPTMediaServiceImpl> weakSelf =
        std::static_pointer_cast<IPPTMediaServiceImpl>(shared_from_this());
    std::vector<std::shared_ptr<QCommand>> commands;
    std::string id;
    // Set by an answer about another object, read by the task's end.
    const auto broken = std::make_shared<std::atomic<bool>>(false);
    // A finished sub-task delivers its result under its own lock, which is never taken inside the catalogue's.
    std::optional<Result> complete;
    {
        std::lock_guard lock(_catalogue.mutex());
        // Copied under the lock, as the completions need the id later for their logging and for
        // finding the object again.
        id = object->id;
        for (const FileFormat format : formats) {
            const FileInfo* file = libkavro::getFileInfo(*object, format);
            // An embedded JPG is passed over along with formats the object does not have, so
            // neither causes a request.
            if (!file || isEmbeddedJpg(*file)) continue;
            const auto location = getFileLocation(*file);
            // One file without a location does not fail the load: it is logged and left out, and
            // the other formats are still asked for.
            if (!location) {
                LogStream::warn(DefaultLogTag) << "could not find file location";
                continue;
            }
            if (isFileInfoInitialized(file)) continue;
            // The first argument limits the request to this handle. In GetObjectPropList the two
            // zeros after it leave the format and the single property open, so the property group
            // selects what is sent, and the final 0 is the depth, which keeps other objects out.
            auto operation = IPPTQOperationBuilder()
                                 .operationCode(IPPTOpCode::GetObjectPropList)
                                 .arguments({location->objectHandle, 0, 0, PropertyGroupWithIdentifier, 0})
                                 .build(connection);
            // Lets the queue drop the request if the details have arrived by another way while it
            // waited. It locks the catalogue itself, so it must not be called by code that would
            // deadlock on that mutex. Without the service it answers false.
            operation->obsoleteCheck = [weakSelf, object, format](uint64_t) {
                const auto self = weakSelf.lock();
                if (!self) return false;
                std::lock_guard lock(self->_catalogue.mutex());
                return isFileInfoInitialized(libkavro::getFileInfo(*object, format));
            };
            // Kept as a plain number so that the completion can compare the answer with the
            // question, even if the object's location has changed since.
            const uint32_t asked = location->objectHandle;
            operation->onFinished = [weakSelf, object, id, asked, broken](const IPPTOperationResult& result) {
                const auto self = weakSelf.lock();
                if (!self) return;
                if (const auto* data = result.dataIfSucceeded(); data && !data->empty()) {
                    // Checked before anything is decoded into the catalogue, since
                    // processObjectMetadata applies whatever handles the list names. An answer
                    // about another object would otherwise alter that object's record.
                    if (!namesOnly(std::span<const uint8_t>(*data), asked)) {
                        LogStream::error(DefaultLogTag) << fmt::format(
                            "IPPTMediaServiceImpl: the camera answered the properties of object handle {:#x} with "
                            "another object's",
                            asked);
                        *broken = true;
                        return;
                    }
                    // The corrections come second because they work on the values just decoded.
                    self->processObjectMetadata(data->data(), data->size());
                    self->patchMediaObject(object);
                } else if (result.status != QCommandResult::Status::OBSOLETE) {
                    LogStream::error(DefaultLogTag)
                        << fmt::format("IPPTMediaServiceImpl: could not load metadata for object {}", id);
                }
            };
            commands.push_back(std::move(operation));
        }
        // Reached with no commands when each wanted file is complete, absent, embedded or without
        // a location. The object is then answered as it stands, with no request to the camera.
        if (commands.empty()) complete = makeMediaObjectResult(*object);
    }
    if (complete) return SubTask::make(std::move(*complete));
    auto inner = queue->createQTask(std::move(commands), Priority::NORMAL, QTask::Tag::NONE);
    auto [subTask, state] = SubTask::make({inner});
    // Runs once for all the requests. A wrong answer from the camera outranks the rest and becomes
    // READ_ERROR, even if the task itself ended well.
    inner->onFinished = [weakSelf, id, broken, state = state](const QTaskResult& result) {
        const auto self = weakSelf.lock();
        std::optional<Result> answer;
        if (*broken) {
            answer.emplace(ResultCode::READ_ERROR, makeResultPayload());
        } else if (self) {
            std::lock_guard lock(self->_catalogue.mutex());
            // Looked up again by id instead of using the captured object: if it was removed while
            // the requests ran, the answer is DOES_NOT_EXIST and not a stale record.
            const auto current = self->_catalogue.objectsLocked().get(id);
            if (!current) {
                answer.emplace(ResultCode::DOES_NOT_EXIST, makeResultPayload());
            } else if (result.status != QCommandResult::Status::SUCCESS &&
                       result.status != QCommandResult::Status::OBSOLETE) {
                answer.emplace(ResultCode::OPERATION_FAILED, makeResultPayload());
            } else {
                answer = makeMediaObjectResult(*current);
            }
        } else {
            answer.emplace(ResultCode::OPERATION_FAILED, makeResultPayload());
        }
        // Placed after the branches, so the catalogue lock taken in one of them has been released
        // before the result is delivered.
        state->addResult(std::move(*answer));
    };
    return subTask;
}

} // namespace libkavro
