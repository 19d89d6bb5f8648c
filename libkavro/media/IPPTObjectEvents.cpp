#include "media/IPPTObjectEvents.h"

#include "connection/Dependencies.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/OwnedPart.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "media/MediaObjectFiles.h"
#include "media/ObjectHandles.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "settings/SettingServiceImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace libkavro {

IPPTObjectEvents::IPPTObjectEvents(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue,
                                   const Dependencies& dependencies,
                                   std::weak_ptr<IPPTConnectionServiceImpl> connection,
                                   std::weak_ptr<QueueServiceImpl> queue)
    : _service(service),
      _catalogue(catalogue),
      _dependencies(dependencies),
      _connection(std::move(connection)),
      _queueService(std::move(queue)) {}

void IPPTObjectEvents::handleObjectAddedEvent(uint32_t handle) {
    {
        // An announcement lets a catch-up that kept nothing try again.
        std::lock_guard lock(_catchUp->mutex);
        _catchUp->stalled = false;
    }
    if (_requestObjectRead(handle)) {
        _droppingObjectEvents = false;
        return;
    }
    {
        std::lock_guard lock(_catchUp->mutex);
        _catchUp->behind = true;
    }
    if (!_droppingObjectEvents.exchange(true)) {
        // Once per run: a flood must not become a flood of log lines.
        LogStream::warn(DefaultLogTag) << fmt::format(
            "handleObjectAddedEvent: {} objects are being read already - the catalogue catches up with the camera's "
            "handle list once they are read, the first held back {:#x}",
            MaxPendingObjectReads, handle);
    }
    // The reads may have drained before the mark was set: their answers then found nothing to catch up.
    _catchUpWhenDrained();
}

bool IPPTObjectEvents::_requestObjectRead(uint32_t handle, std::shared_ptr<CatchUpReads> round) {
    const std::weak_ptr<IPPTObjectEvents> weakSelf = weakPartOf(_service, *this);
    return _objectReads.request(handle, [weakSelf, handle, round](const ObjectReads::Answer& answer) {
        const auto self = weakSelf.lock();
        return self && self->_queueObjectAddedRead(handle, answer, round);
    });
}

bool IPPTObjectEvents::_queueObjectAddedRead(uint32_t handle, const ObjectReads::Answer& answer,
                                             const std::shared_ptr<CatchUpReads>& round) {
    const auto connection = _connection.lock();
    if (!connection) return false;
    const auto settings = connection->getIPPTSettingService();
    const auto model = _service.cameraModel();
    if (!settings || !connection->getEventService() || !model) return false;
    const auto fileFormat = settings->getCachedSetting(SettingType::FILE_FORMAT);
    if (!fileFormat) {
        LogStream::error(DefaultLogTag) << "handleObjectAddedEvent: failed to determine current FileFormat";
        return false;
    }
    const auto format = getFileFormatFromHandle(handle, *model);
    const bool capture = fileFormat->current != SettingValue::FILE_FORMAT_DNG_JPG ||
                         format == FileFormat::FULL_SIZE_JPG || format == FileFormat::VIDEO;
    const std::string id = getObjectIdFromHandleAsString(handle);
    bool known = false;
    // The capture's place among those the camera told: its announcement waits for the ones before it.
    std::optional<uint64_t> place;
    {
        std::lock_guard lock(_catalogue.mutex());
        known = _catalogue.holdsHandleLocked(id, handle);
        _service.addObjectHandle(handle);
        // A handle catalogued before (an event repeated, a round beside an event) was told then.
        if (capture && !known) {
            place = _capturesTold + _pendingCaptures.size();
            _pendingCaptures.push_back({id, handle, std::nullopt});
        }
    }
    if (round) {
        std::lock_guard lock(_catchUp->mutex);
        ++round->asked;
    }
    const std::weak_ptr<IPPTObjectEvents> weakSelf = weakPartOf(_service, *this);
    // Background work: the application's own requests, at any of the priorities it uses, go first.
    _service.getMediaObjectInfo(id, Priority::BACKGROUND,
                                std::make_shared<InternalResultCallback>(
                                    [weakSelf, id, handle, known, place, answer, round](const Result& result) {
                                        // Whatever the answer, the handle's next event may ask again, and the last read
                                        // to answer lets a catalogue behind the camera catch up.
                                        const zun::ScopeGuard answered([&answer, &weakSelf] {
                                            answer.done();
                                            if (const auto self = weakSelf.lock()) self->_catchUpWhenDrained();
                                        });
                                        const auto self = weakSelf.lock();
                                        if (!self) return;
                                        const bool read = result.code == ResultCode::SUCCESS;
                                        if (!read) {
                                            // A round's failures are told once for the round.
                                            if (!round)
                                                LogStream::error(DefaultLogTag)
                                                    << "handleObjectAddedEvent: failed to get media info for captured "
                                                       "image";
                                            // A handle the camera cannot describe, most likely one it does not have:
                                            // what this event added goes again, unannounced as it was.
                                            if (!known) self->_catalogue.forgetHandle(id, handle);
                                        }
                                        // Held past the lock: its last owner never lets go under the catalogue lock.
                                        const auto connection = self->_connection.lock();
                                        {
                                            std::lock_guard lock(self->_catalogue.mutex());
                                            if (place && *place >= self->_capturesTold) {
                                                self->_pendingCaptures[*place - self->_capturesTold].read = read;
                                                self->_announceCapturesLocked(connection.get());
                                            }
                                        }
                                        if (round) {
                                            std::lock_guard lock(self->_catchUp->mutex);
                                            ++(read ? round->kept : round->failed);
                                        }
                                    }));
    return true;
}

void IPPTObjectEvents::_announceCapturesLocked(IPPTConnectionServiceImpl* connection) {
    while (!_pendingCaptures.empty() && _pendingCaptures.front().read) {
        const PendingCapture capture = std::move(_pendingCaptures.front());
        _pendingCaptures.pop_front();
        ++_capturesTold;
        // Under the catalogue lock, as a removal fires its events: a capture removed before its turn is never told.
        if (!*capture.read || !connection || !_catalogue.holdsHandleLocked(capture.id, capture.handle)) continue;
        connection->fireEvent(EventType::IMAGE_CAPTURED);
        connection->fireEvent(EventType::OBJECT_ADDED, capture.id);
    }
}

void IPPTObjectEvents::_catchUpWhenDrained() {
    // Asked before the mark is read: a read that answers meanwhile reads the mark after its own answer.
    if (_objectReads.pending() != 0) return;
    uint64_t round = 0;
    std::optional<CatchUpReads> judged;
    bool start = false;
    {
        std::lock_guard lock(_catchUp->mutex);
        if (_catchUp->running) return;
        // Every read of the last round has answered: it is judged once, and ends the catch-up if it kept none.
        if (const auto reads = std::exchange(_catchUp->reads, nullptr); reads && reads->asked != 0) {
            judged = *reads;
            if (reads->kept == 0) _catchUp->stalled = true;
        }
        start = _catchUp->behind && !_catchUp->stalled;
        if (start) {
            _catchUp->behind = false; // a drop from here on asks for another round
            _catchUp->running = true;
            round = ++_catchUp->round;
        }
    }
    if (judged && judged->failed != 0) {
        LogStream::warn(DefaultLogTag) << fmt::format(
            "handleObjectAddedEvent: {} of the {} handles read to catch up with the camera's handle list could not "
            "be read{}",
            judged->failed, judged->asked,
            judged->kept == 0 ? " - the catalogue stops catching up until the camera announces an object again" : "");
    }
    if (!start) return;
    const auto connection = _connection.lock();
    const auto queue = _queueService.lock();
    if (connection && queue) {
        auto operation = IPPTQOperationBuilder()
                             .operationCode(IPPTOpCode::GetObjectHandles)
                             .arguments({AllStorages})
                             .build(connection);
        const std::weak_ptr<IPPTObjectEvents> weakSelf = weakPartOf(_service, *this);
        // A round its queue drops (a close) leaves the catalogue behind, and the next read's answer asks again.
        const auto unanswered = std::shared_ptr<void>(nullptr, [catchUp = _catchUp, round](void*) {
            std::lock_guard lock(catchUp->mutex);
            if (!catchUp->running || catchUp->round != round) return;
            catchUp->running = false;
            catchUp->behind = true;
        });
        operation->onFinished = [weakSelf, unanswered](const IPPTOperationResult& result) {
            if (const auto self = weakSelf.lock()) self->_catchUpWith(result);
        };
        LogStream::info(DefaultLogTag) << "handleObjectAddedEvent: the catalogue is behind the camera - comparing it "
                                          "with the camera's handle list";
        queue->getQHandler()->add(queue->createQTask({std::move(operation)}, Priority::BACKGROUND, QTask::Tag::NONE));
        return;
    }
    std::lock_guard lock(_catchUp->mutex);
    _catchUp->running = false;
    _catchUp->behind = true;
}

void IPPTObjectEvents::_catchUpWith(const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    const auto handles = data ? decodeObjectHandleList(*data) : std::nullopt;
    const auto model = _service.cameraModel();
    if (!handles || !model) {
        LogStream::error(DefaultLogTag) << "handleObjectAddedEvent: could not read the camera's handle list - the "
                                           "catalogue stays behind until the next object is read";
        std::lock_guard lock(_catchUp->mutex);
        _catchUp->running = false;
        _catchUp->behind = true;
        return;
    }
    // As a listing does: the handle list names no more objects than one listing takes in.
    const size_t taken = std::min(handles->size(), _dependencies.configuration.maxListedObjects);
    std::vector<uint32_t> missing;
    {
        std::lock_guard lock(_catalogue.mutex());
        for (size_t i = 0; i < taken; ++i) {
            const uint32_t handle = (*handles)[i];
            if (getFileFormatFromHandle(handle, *model) &&
                !_catalogue.holdsHandleLocked(getObjectIdFromHandleAsString(handle), handle))
                missing.push_back(handle);
        }
    }
    // The round's reads are judged once they have all answered (see `_catchUpWhenDrained`).
    const auto reads = std::make_shared<CatchUpReads>();
    size_t left = 0;
    for (const uint32_t handle : missing) {
        if (!_requestObjectRead(handle, reads)) ++left;
    }
    {
        std::lock_guard lock(_catchUp->mutex);
        _catchUp->reads = reads;
        if (left != 0) _catchUp->behind = true;
        _catchUp->running = false;
    }
    _catchUpWhenDrained();
}

void IPPTObjectEvents::removeObjectHandle(uint32_t handle) {
    std::lock_guard lock(_catalogue.mutex());
    // A handle is only ever added to the object of its own id, so that object is the only one that can hold it:
    // looked up, not searched for in every object.
    const auto object = _catalogue.objectsLocked().get(getObjectIdFromHandleAsString(handle));
    if (!object) return;
    bool changed = false;
    for (FileInfo& file : object->files) {
        if (erase_if(file.locations, [&](const FileLocation& l) { return l.objectHandle == handle; }) == 0) continue;
        changed = true;
        if (!file.locations.empty()) file.embedded = isEmbeddedJpg(file);
    }
    std::erase_if(object->files, [](const FileInfo& file) { return file.locations.empty(); });
    if (object->files.empty()) _service.removeObjectInfo(object->id);
    if (!changed) return;
    if (const auto connection = _connection.lock()) connection->fireEvent(EventType::OBJECT_CHANGED, object->id);
}

void IPPTObjectEvents::reloadMediaRating(const std::string& objectId) {
    const std::weak_ptr<IPPTObjectEvents> weakSelf = weakPartOf(_service, *this);
    _ratingReads.request(objectId, [weakSelf, objectId](const RatingReads::Answer& answer) {
        const auto self = weakSelf.lock();
        return self && self->_queueRatingRead(objectId, answer);
    });
}

bool IPPTObjectEvents::_queueRatingRead(const std::string& objectId, const RatingReads::Answer& answer) {
    const auto connection = _connection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !connection->getEventService() || !queue) return false;
    std::optional<FileLocation> location;
    {
        std::lock_guard lock(_catalogue.mutex());
        const auto object = _catalogue.objectsLocked().get(objectId);
        if (!object) {
            LogStream::error(DefaultLogTag) << "reloadMediaRating: could not find media object with a matching id";
            return false;
        }
        const FileInfo* jpg = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG);
        if (!jpg) {
            LogStream::error(DefaultLogTag) << "reloadMediaRating: could not get file info";
            return false;
        }
        location = getFileLocation(*jpg);
        if (!location) {
            LogStream::error(DefaultLogTag) << "reloadMediaRating: could not get file location";
            return false;
        }
    }
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::GetPartialObject)
                         .arguments({location->objectHandle, 0,
                                     MediaUtils::getNeededFileHeadSizeByFormat(FileFormat::FULL_SIZE_JPG)})
                         .build(connection);
    const std::weak_ptr<IPPTObjectEvents> weakSelf = weakPartOf(_service, *this);
    operation->onFinished = [weakSelf, objectId, answer](const IPPTOperationResult& result) {
        if (const auto self = weakSelf.lock()) self->_storeRating(objectId, result);
        answer.done();
    };
    queue->getQHandler()->add(queue->createQTask({std::move(operation)}, Priority::LOW, QTask::Tag::NONE));
    return true;
}

void IPPTObjectEvents::_storeRating(const std::string& objectId, const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    if (!data) {
        LogStream::error(DefaultLogTag) << "reloadMediaRating: failed to get exif data - cannot update media rating";
        return;
    }
    const auto exif = _dependencies.toolService ? _dependencies.toolService->getExifInfoFromBytes(*data) : std::nullopt;
    if (!exif) {
        LogStream::error(DefaultLogTag) << "reloadMediaRating: failed to parse exif data - cannot update media rating";
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(_catalogue.mutex());
        const auto object = _catalogue.objectsLocked().get(objectId);
        if (object && (!object->favorite || *object->favorite != exif->rated)) {
            object->favorite = exif->rated;
            changed = true;
        }
    }
    const auto connection = _connection.lock();
    if (changed && connection) connection->fireEvent(EventType::RATING_CHANGED, objectId);
}

} // namespace libkavro
