// The vendor catalogue's changes on the camera: deleting objects, the favourite rating, the date and time,
// formatting a store, and the storage info.
#include "connection/EventService.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/TimeUtils.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaObjectProperties.h"
#include "media/StorageIds.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {

// PTP's DCF file-system type, the one FormatStore is asked for.
constexpr uint32_t DcfFileSystem = 3;
// A camera takes seconds to format a card and says nothing meanwhile.
constexpr std::chrono::seconds FormatReceiveTimeout{20};

// FAILED and CANCELLED are the two statuses taken as a failure; OBSOLETE passes. The operations
// built in this file set no obsoleteCheck, so their completions can treat what passes here as
// done.
bool failed(QCommandResult::Status status) {
    return status == QCommandResult::Status::FAILED || status == QCommandResult::Status::CANCELLED;
}

// Builds an operation without queueing it. The caller still has to set a completion where it needs
// one and hand the operation to a QTask.
std::shared_ptr<IPPTOperation> operation(const std::shared_ptr<IPPTConnectionServiceImpl>& connection, IPPTOpCode code,
                                         std::vector<uint32_t> arguments, std::vector<uint8_t> payload = {}) {
    IPPTQOperationBuilder builder;
    builder.operationCode(code).arguments(std::move(arguments));
    // An empty vector, the default, stands for "no payload", so the builder is then left without
    // one. A zero-length payload can't be asked for through this helper.
    if (!payload.empty()) builder.payload(std::move(payload));
    return builder.build(connection);
}

// The storage ids of a GetStorageIDs that succeeded with at least one id.
std::optional<std::vector<uint32_t>> storageIdsOf(const IPPTOperationResult& result) {
    // Three cases end alike as nullopt: the request did not succeed, its data cannot be decoded,
    // or the array holds no id. A caller that gets a value may therefore rely on at least one id.
    const auto* data = result.dataIfSucceeded();
    if (!data) return std::nullopt;
    auto ids = decodeStorageIds(*data);
    if (!ids || ids->empty()) return std::nullopt;
    return ids;
}

} // namespace

// Turns the object into one command per file handle and runs them all in a single QTask on the
// caller's task. The callback is answered from the end of that QTask, so it hears one result for
// the whole object and not one per handle.
std::shared_ptr<Task> IPPTMediaServiceImpl::deleteMediaObjectFile(const std::shared_ptr<MediaObjectInfo>& object,
                                                                  std::shared_ptr<ResultCallback> callback,
                                                                  const std::shared_ptr<TaskImpl>& task) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    // A null return goes with a failure already handed to the callback and nothing queued, so a
    // caller must not report the error a second time. The other methods here that take a
    // ResultCallback keep the same rule.
    if (!connection || !queue || !object || !task) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    std::vector<uint32_t> handles;
    {
        // The lock covers only the reading of the handles. The copy is what the commands are built
        // from, so the catalogue is free again while they are built and queued.
        std::lock_guard lock(_catalogue.mutex());
        handles = getUniqueFileHandles(*object);
    }
    std::vector<std::shared_ptr<QCommand>> commands;
    for (const uint32_t handle : handles) commands.push_back(operation(connection, IPPTOpCode::DeleteObject, {handle}));
    // The commands hang on the task that was passed in, which is also the one returned: the
    // caller's handle stays the handle of the deletion.
    auto queued = queue->createQTaskFromTask(task, std::move(commands), QTask::Tag::NONE);
    // The callback is captured by value because this runs after the method has returned.
    queued->onFinishedAsync = [callback](const QTaskResult& result) {
        if (failed(result.status)) {
            LogStream::error(DefaultLogTag) << "Error delete object operation.";
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        answerThroughDoor(callback, Result(ResultCode::SUCCESS));
    };
    // Queued last, since the worker may start at once and `queued` is moved from: a completion set
    // after this line would come too late.
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Each deletion reports to its own object's counter, a full object counter raises the shared
// count, and the end of the task compares that count with the total to choose between success and
// failure.
std::shared_ptr<Task> IPPTMediaServiceImpl::deleteMediaObjects(const std::vector<std::string>& ids, Priority priority,
                                                               std::shared_ptr<ProgressCallback> progress) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    // Checked before the connection and the queue, because the refusals below speak through
    // `progress`.
    if (!progress) return nullptr;
    if (!connection || !queue) {
        progress->fail(ResultCode::OPERATION_FAILED);
        return nullptr;
    }
    // Nothing to delete is a success at 100, not an error, and no task is made for it.
    if (ids.empty()) {
        LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: delete requested but no media ids were provided";
        progress->succeed(uint16_t{100});
        return nullptr;
    }
    // Counted by the completions on the worker, read by the task's end on its own thread.
    struct Count {
        DurationTimer timer;
        std::atomic<uint64_t> deleted{0};
        uint64_t total = 0; // final before the task is queued
    };
    const auto count = std::make_shared<Count>();
    // The updates leave the worker in order, the final one last: an update may wait for another operation.
    const auto updates = DeliveryLine::make();
    // Held until the method returns, so the lookups and the handles of all ids come from one state
    // of the catalogue, and the commands are queued before another thread can change it under this
    // lock.
    std::lock_guard lock(_catalogue.mutex());
    const auto task = queue->createTask(priority);
    LogStream::debug(DefaultLogTag) << "IPPTMediaServiceImpl: deleting " << ids.size() << " media "
                                    << (ids.size() == 1 ? "object" : "objects");
    std::vector<std::shared_ptr<QCommand>> commands;
    for (const std::string& id : ids) {
        const auto object = getObjectInfo(id);
        if (!object) {
            LogStream::warn(DefaultLogTag) << "IPPTMediaServiceImpl: skipping " << id << " because it does not exist";
            continue;
        }
        // Unknown ids have been skipped by now and do not count: three ids of which one is unknown
        // give a total of 2, and deleting those two is a full success.
        ++count->total;
        const auto handles = getUniqueFileHandles(*object);
        // One counter per object, shared by the completions of its handles. It counts successes
        // only, so a single failed handle keeps it below the handle count and the object is never
        // reported as deleted.
        const auto objectDeleted = std::make_shared<std::atomic<size_t>>(0);
        for (const uint32_t handle : handles) {
            auto deletion = operation(connection, IPPTOpCode::DeleteObject, {handle});
            // The completion keeps the number of handles and not the vector, which is gone once
            // the loop moves on to the next id.
            deletion->onFinished = [count, progress, updates, objectDeleted, id,
                                    handleCount = handles.size()](const IPPTOperationResult& result) {
                if (failed(result.status)) {
                    LogStream::warn(DefaultLogTag) << "IPPTMediaService: failed to delete handle of object " << id;
                    return;
                }
                // fetch_add gives the value before the addition, hence the + 1. With two handles
                // the first success makes 1, which is not 2, and returns; the second makes 2 and
                // goes on to count the object.
                if (objectDeleted->fetch_add(1) + 1 != handleCount) return;
                const uint64_t deleted = count->deleted.fetch_add(1) + 1;
                // The numbers are copied when the update is posted, so each report shows the state
                // at its own completion even if it is delivered later. With two known objects the
                // first whole one reports 1 of 2.
                updates->post([progress, deleted, total = count->total] { progress->progress(deleted, total); });
            };
            commands.push_back(std::move(deletion));
        }
    }
    auto queued = queue->createQTaskFromTask(task, std::move(commands), QTask::Tag::NONE);
    // The task's own result is left unread: the count decides. If the task ends early after one of
    // two objects, 1 < 2 gives a failure; if the ids were all unknown, a total of 0 is not missed
    // and the answer is a success.
    queued->onFinished = [count, progress, updates](const QTaskResult&) {
        const uint64_t deleted = count->deleted.load();
        LogStream::debug(DefaultLogTag) << fmt::format(
            "IPPTMediaServiceImpl: successfully deleted {}/{} objects in {:.2f}s", deleted, count->total,
            count->timer.stop());
        updates->post([count, progress, deleted] {
            // Objects the camera kept are no success, however far the reports came.
            if (deleted < count->total) {
                progress->fail(ResultCode::OPERATION_FAILED);
                return;
            }
            progress->succeed(uint16_t{100});
        });
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Chooses between two requests by what the camera supports, then changes the catalogue's flag only
// after the camera has accepted the rating. Until then the object keeps its old flag, so a failure
// needs no undoing.
std::shared_ptr<Task> IPPTMediaServiceImpl::markMediaObjectAsFavorite(bool favorite,
                                                                      const std::shared_ptr<MediaObjectInfo>& object,
                                                                      const FileInfo& file,
                                                                      std::shared_ptr<ResultCallback> callback,
                                                                      const std::shared_ptr<TaskImpl>& task) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue || !object || !task) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Refused before the choice of operation below; a connection without its info service gets the
    // same answer as no connection.
    if (!connection->getInfoService()) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const uint32_t rating = favorite ? 1 : 0;
    std::shared_ptr<IPPTOperation> request;
    // This operation takes the rating as its argument and the handles as its payload, so one
    // request covers all files of the object. The other branch reaches just the handle of the file
    // that was passed in.
    if (connection->isOperationSupported(IPPTOpCode::KASetObjectPropRating)) {
        std::vector<uint32_t> handles;
        {
            std::lock_guard lock(_catalogue.mutex());
            handles = getUniqueFileHandles(*object);
        }
        request = operation(connection, IPPTOpCode::KASetObjectPropRating, {rating}, buildDataArrayPayload(handles));
    } else {
        const auto location = getFileLocation(file);
        if (!location) {
            LogStream::error(DefaultLogTag) << "Error favorited media object has an invalid object handle";
            answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
            return nullptr;
        }
        // Here the handle and the property are the arguments and the value is the payload: two
        // bytes, low byte first, so a favourite sends 1, 0 and a cleared one 0, 0.
        request = operation(connection, IPPTOpCode::SetObjectPropValue,
                            {location->objectHandle, codeValue(MediaObjectProperty::Rating)},
                            {static_cast<uint8_t>(rating), 0});
    }
    auto queued = queue->createQTaskFromTask(task, {std::move(request)}, QTask::Tag::NONE);
    // A weak reference, so that a queued request does not keep the service alive; the completion
    // has to cope with the service being gone.
    const auto weakSelf =
        std::weak_ptr<IPPTMediaServiceImpl>(std::static_pointer_cast<IPPTMediaServiceImpl>(shared_from_this()));
    queued->onFinishedAsync = [weakSelf, favorite, object, callback](const QTaskResult& result) {
        if (failed(result.status)) {
            LogStream::error(DefaultLogTag) << "Failed to mark media object " << object->id << " as favorite";
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        const auto self = weakSelf.lock();
        const auto connection = self ? self->_ipptConnection.lock() : nullptr;
        const auto events = connection ? connection->getEventService() : nullptr;
        // The camera has already taken the rating at this point. Without the service or the event
        // service the flag and the event are skipped, but the callback still hears success.
        if (self && events) {
            bool changed = false;
            {
                std::lock_guard lock(self->_catalogue.mutex());
                // Setting the value the object already has changes nothing and fires no event, so
                // listeners aren't told of a change that did not happen.
                if (object->favorite != favorite) {
                    object->favorite = favorite;
                    changed = true;
                }
            }
            // Fired after the lock is released, so a listener that reads the catalogue does not
            // run inside it, and before the callback is answered.
            if (changed) events->fireEventToListener(EventType::RATING_CHANGED, object->id, std::nullopt);
        }
        answerThroughDoor(callback, Result(ResultCode::SUCCESS));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Converts the time first and creates a task only for bytes that can be sent. A time that cannot
// be written is told apart from a camera that refused it: INVALID_PARAMETER for the one,
// OPERATION_FAILED for the other.
std::shared_ptr<Task> IPPTMediaServiceImpl::setDateTime(const DateTimeData& dateTime, Priority priority,
                                                        std::shared_ptr<ResultCallback> callback) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    auto bytes = _dateTimeConverter.bytesFromDateTime(dateTime);
    // No payload, or a text the converter could not make (count 0): the camera would be asked to set its clock to
    // nothing, and would refuse or misread it.
    if (bytes.empty() || bytes.front() == 0) {
        LogStream::error(DefaultLogTag) << "Error set date time: the time cannot be written to the camera";
        answerThroughDoor(callback, Result(ResultCode::INVALID_PARAMETER, makeResultPayload()));
        return nullptr;
    }
    const auto task = queue->createTask(priority);
    auto queued = queue->createQTaskFromTask(
        task, {operation(connection, IPPTOpCode::KASetDateTime, {}, std::move(bytes))}, QTask::Tag::NONE);
    queued->onFinishedAsync = [callback](const QTaskResult& result) {
        if (failed(result.status)) {
            LogStream::error(DefaultLogTag) << "Error set date time.";
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        answerThroughDoor(callback, Result(ResultCode::SUCCESS));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Works in two steps on one task: the storage ids are asked for, and the completion of that
// request queues the format of the SD card it found. The callback is handed on between the steps
// through `once`.
std::shared_ptr<Task> IPPTMediaServiceImpl::formatStore(Priority priority, std::shared_ptr<ResultCallback> callback) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto task = queue->createTask(priority);
    auto request = operation(connection, IPPTOpCode::GetStorageIds, {});
    const auto weakSelf =
        std::weak_ptr<IPPTMediaServiceImpl>(std::static_pointer_cast<IPPTMediaServiceImpl>(shared_from_this()));
    // Answered by the task's end when the response never settled the format (a failed or cancelled request).
    const auto once = std::make_shared<PendingAnswer>(callback, failure(ResultCode::OPERATION_FAILED));
    // The completion may be the last to need `task` and `once`, so it holds both by shared
    // pointer, while the service is held weakly.
    request->onFinished = [weakSelf, task, once](const IPPTOperationResult& result) {
        const auto ids = storageIdsOf(result);
        if (!ids) {
            LogStream::error(DefaultLogTag) << "Error get storage id for formatting sd card.";
            once->answer(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // Ids that decode well may still name no usable SD card. That case has its own message, so
        // the caller can tell a missing card from a failed request.
        const auto sdCard = firstAvailableSdCard(*ids);
        if (!sdCard) {
            LogStream::error(DefaultLogTag) << "Error get storage IDs failed. SD card not found.";
            once->answer(
                Result(ResultCode::OPERATION_FAILED, makeResultPayload(), "Format storage failed: SD card not found"));
            return;
        }
        const auto self = weakSelf.lock();
        if (!self) {
            once->answer(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // The format goes onto the same task, so the handle formatStore returned covers it too.
        // From here on the answer belongs to the format's own completion.
        self->addFormatStorageOperation(*sdCard, task, answeringCallback(once));
    };
    auto queued = queue->createQTaskFromTask(task, {std::move(request)}, QTask::Tag::NONE);
    // A request cancelled before it ran never reaches its completion.
    queued->onFinishedAsync = [once](const QTaskResult& result) {
        // A success is not answered here: it only means that the ids were read, and the format may
        // still be running.
        if (failed(result.status)) once->answer(failure(ResultCode::OPERATION_FAILED));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Queues the format itself and, once the camera has done it, brings the catalogue in line with the
// empty card. It needs a storage id the caller has already chosen and does not check it.
std::shared_ptr<Task> IPPTMediaServiceImpl::addFormatStorageOperation(uint32_t storageId,
                                                                      const std::shared_ptr<TaskImpl>& task,
                                                                      std::shared_ptr<ResultCallback> callback) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue || !task) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Built directly and not through operation(), which has no way to set the timeouts. The long
    // receive timeout and the disabled keepalive timeout keep the silence of a formatting camera
    // from being taken for a lost connection.
    auto request = IPPTQOperationBuilder()
                       .operationCode(IPPTOpCode::FormatStore)
                       .arguments({storageId, DcfFileSystem})
                       .socketReceiveTimeout(FormatReceiveTimeout)
                       .disableKeepaliveTimeout()
                       .build(connection);
    auto queued = queue->createQTaskFromTask(task, {std::move(request)}, QTask::Tag::NONE);
    const auto weakSelf =
        std::weak_ptr<IPPTMediaServiceImpl>(std::static_pointer_cast<IPPTMediaServiceImpl>(shared_from_this()));
    queued->onFinishedAsync = [weakSelf, callback](const QTaskResult& result) {
        if (failed(result.status)) {
            LogStream::error(DefaultLogTag) << "Error format storage operation.";
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // Resetting the catalogue needs the service and firing the event needs the connection, so
        // both are looked up again now; the references of the call above ended with it.
        const auto self = weakSelf.lock();
        const auto connection = self ? self->_ipptConnection.lock() : nullptr;
        if (!connection) {
            LogStream::error(DefaultLogTag) << "Error format storage. Service weakptr expired.";
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // The catalogue is reset before the event is fired and the callback answered, so whoever
        // reads it on hearing of the format no longer finds the objects of the old card.
        self->initialize(true);
        connection->fireEvent(EventType::STORAGE_CHANGED);
        LogStream::info(DefaultLogTag) << "Success format storage operation.";
        answerThroughDoor(callback, Result(ResultCode::SUCCESS));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// Chains two requests: the storage ids, then the camera's storage option. The ids are essential
// and their failure is the caller's failure; the option is an addition, and the storages are still
// delivered without it.
std::shared_ptr<Task> IPPTMediaServiceImpl::getStorageInfo(Priority priority,
                                                           std::shared_ptr<ResultCallback> callback) {
    const auto connection = _ipptConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto task = queue->createTask(priority);
    auto request = operation(connection, IPPTOpCode::GetStorageIds, {});
    const auto weakSelf =
        std::weak_ptr<IPPTMediaServiceImpl>(std::static_pointer_cast<IPPTMediaServiceImpl>(shared_from_this()));
    const auto once = std::make_shared<PendingAnswer>(callback, failure(ResultCode::OPERATION_FAILED));
    // `priority` is captured because the second request gets a task of its own, made only when
    // this one completes.
    request->onFinished = [weakSelf, priority, once](const IPPTOperationResult& result) {
        const auto self = weakSelf.lock();
        const auto connection = self ? self->_ipptConnection.lock() : nullptr;
        if (!connection) {
            once->answer(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        const auto queue = self->_queueService.lock();
        // Read after the service and the queue, as both are needed to go on: ids alone are no use
        // here if the second request cannot be queued.
        const auto ids = storageIdsOf(result);
        if (!queue || !ids) {
            LogStream::error(DefaultLogTag) << "Error get storage id for collecting storage infos.";
            once->answer(failure(ResultCode::OPERATION_FAILED));
            return;
        }
        auto storages = cameraStoragesOfIds(*ids);
        auto option =
            operation(connection, IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::PhotoStorageOption)});
        // dataIfSucceeded gives null for a failed request, so a camera that refuses the option
        // still yields its storages, with whatever decodeStorageOption makes of null.
        option->onFinished = [storages, once](const IPPTOperationResult& result) {
            once->answer(makeStorageInfoResult(StorageInfo{storages, decodeStorageOption(result.dataIfSucceeded())}));
        };
        // A new task, not the caller's: cancelling the returned handle is aimed at the first
        // request and not at this one.
        auto second = queue->createQTaskFromTask(queue->createTask(priority), {std::move(option)}, QTask::Tag::NONE);
        // A cancelled request never reaches its completion.
        second->onFinishedAsync = [storages, once](const QTaskResult&) {
            // Normally the option's completion has answered through the same `once` before this
            // runs, and this is only the fallback. It answers with the storages and no option
            // data.
            once->answer(makeStorageInfoResult(StorageInfo{storages, decodeStorageOption(nullptr)}));
        };
        queue->getQHandler()->add(std::move(second));
        LogStream::trace(DefaultLogTag) << "QTask added for photo storage backup value";
    };
    auto queued = queue->createQTaskFromTask(task, {std::move(request)}, QTask::Tag::NONE);
    queued->onFinishedAsync = [once](const QTaskResult& result) {
        // After a success the answer is left to the second task, which may still be waiting in the
        // queue.
        if (failed(result.status)) once->answer(failure(ResultCode::OPERATION_FAILED));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

} // namespace libkavro
