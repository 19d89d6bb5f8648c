// The media service's entry points for changes of objects (delete, favourite) and the answers of a camera without
// storage info, date and time or formatting.
#include "foundation/Logging.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaServiceImpl.h"
#include "media/StorageIds.h"
#include "queue/engine/QueueServiceImpl.h"

#include <atomic>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {} // namespace

// Answers at once with an empty storage list and the photo storage option NOT_SUPPORTED. The null
// handle tells the caller that no task was made; the callback still gets its answer.
std::shared_ptr<Task> MediaServiceImpl::getStorageInfo(Priority, std::shared_ptr<ResultCallback> callback) {
    answerThroughDoor(callback, makeStorageInfoResult(StorageInfo{{}, StorageOption::NOT_SUPPORTED}));
    return nullptr;
}

std::shared_ptr<Task> MediaServiceImpl::setDateTime(const DateTimeData&, Priority,
                                                    std::shared_ptr<ResultCallback> callback) {
    answerThroughDoor(callback, failure(ResultCode::OPERATION_NOT_SUPPORTED));
    return nullptr;
}

// Like setDateTime, refuses without touching the queue: the answer goes out through the door and
// no task exists to wait for or cancel.
std::shared_ptr<Task> MediaServiceImpl::formatStore(Priority, std::shared_ptr<ResultCallback> callback) {
    answerThroughDoor(callback, failure(ResultCode::OPERATION_NOT_SUPPORTED));
    return nullptr;
}

// The queue and the object are checked before createTask, so a refused deletion leaves no task
// behind. Past these checks the overload that takes the object and the task owns the callback and
// its answer.
std::shared_ptr<Task> MediaServiceImpl::deleteMediaObjectFile(const std::string& id, Priority priority,
                                                              std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        LogStream::error(DefaultLogTag)
            << "MediaServiceImpl: delete failed, the task queue's weak reference has expired";
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto object = getObjectInfo(id);
    if (!object) {
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    return deleteMediaObjectFile(object, std::move(callback), queue->createTask(priority));
}

// Works in two steps on one task: first the file info of the object's main file is loaded, then
// the rating is written through the handle of its full-size JPG. Each failure on the way answers
// the callback and ends the chain, so the second step is reached only after a successful first
// one.
std::shared_ptr<Task> MediaServiceImpl::markMediaObjectAsFavorite(bool favorite, const std::string& id,
                                                                  Priority priority,
                                                                  std::shared_ptr<ResultCallback> callback) {
    const auto queue = _queueService.lock();
    if (!queue) {
        answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    const auto object = getObjectInfo(id);
    if (!object) {
        LogStream::error(DefaultLogTag) << "Error favorited media object has no valid object id";
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    const auto task = queue->createTask(priority);
    // Whether the rating request was queued; the sub-task may answer before executeSubTask returns.
    const auto queued = std::make_shared<std::atomic<bool>>(false);
    std::optional<FileFormat> mainFormat;
    {
        // The format is copied out because the pointer leads into the record, which may be read
        // only under the lock. The block ends the lock before an answer is given or a sub-task is
        // made.
        std::lock_guard lock(_catalogue.mutex());
        if (const FileInfo* main = libkavro::getMainFileInfo(*object)) mainFormat = main->format;
    }
    if (!mainFormat) {
        LogStream::error(DefaultLogTag) << "Error favorited media object has no main FileInfo";
        answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    SubTask subTask = makeLoadFileInfoSubTask(object, {*mainFormat});
    // Held weakly so that a waiting sub-task does not keep the service alive; if the service is
    // gone when the info arrives, the callback gets OPERATION_FAILED.
    const std::weak_ptr<MediaServiceImpl> weakSelf = shared_from_this();
    subTask.addResultCallback([weakSelf, favorite, object, callback, task, queued](const Result& result) {
        if (result.code != ResultCode::SUCCESS) {
            answerThroughDoor(callback, result);
            return;
        }
        const auto self = weakSelf.lock();
        std::optional<FileInfo> jpg;
        if (self) {
            // The JPG is looked up only now, after the load has succeeded, and copied under the
            // lock so that the checks and the rating request below run without it.
            std::lock_guard lock(self->_catalogue.mutex());
            if (const FileInfo* found = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG)) jpg = *found;
        }
        if (!self) {
            answerThroughDoor(callback, failure(ResultCode::OPERATION_FAILED));
            return;
        }
        // A handle of 0 counts as no handle: the rating request could not name a file on the
        // camera.
        if (!jpg || jpg->objectHandle == 0) {
            LogStream::error(DefaultLogTag) << "Error favorited media object has an invalid object handle";
            answerThroughDoor(callback, failure(ResultCode::DOES_NOT_EXIST));
            return;
        }
        // From here the overload answers the callback. Whether it gave a task is kept for the
        // return below, which may run after this point.
        queued->store(self->markMediaObjectAsFavorite(favorite, object, *jpg, callback, task) != nullptr);
    });
    const auto handle = queue->executeSubTask(std::move(subTask), task, QTask::Tag::NONE);
    // Reads as (handle or queued) ? task : null. If the info sub-task answered inside
    // executeSubTask and gave no handle, but the rating request was queued meanwhile, the caller
    // still gets the task; null is left for the case where neither step is pending.
    return handle || queued->load() ? task : nullptr;
}

} // namespace libkavro
