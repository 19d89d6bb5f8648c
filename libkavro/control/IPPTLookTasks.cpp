/*
 * Runs look operations as high-priority queue tasks and reports each outcome through the caller's
 * callback. The public methods first deal with a missing queue and with bad arguments, answering
 * these without queueing anything. What remains is a small body handed to `_queueLookTask`, which
 * runs it against the looks manager and turns its result or exception into the answer. Bodies run
 * later, so they carry their own copies of the arguments.
 */
#include "control/IPPTLookTasks.h"

#include "control/ControlAnswers.h"
#include "foundation/Logging.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"

#include <utility>

namespace libkavro {

using control_answers::answerAtOnce;
using control_answers::failedResult;
using control_answers::Prefix;

// The queue is held weakly and locked on each call, so this object does not keep it alive; the
// manager is shared.
IPPTLookTasks::IPPTLookTasks(std::weak_ptr<QueueServiceImpl> queue, std::shared_ptr<IPPTLooksManager> looks)
    : _queueService(std::move(queue)), _looksManager(std::move(looks)) {}

ControlService::TaskHandle IPPTLookTasks::_queueLookTask(const std::shared_ptr<QueueServiceImpl>& queue,
                                                         Callback callback,
                                                         std::function<Result(IPPTLooksManager&)> body) {
    // Shared by the body and `onFinished`, since either may be the one to answer. The scheme
    // relies on the first answer being the one that counts.
    const auto once = std::make_shared<PendingAnswer>(std::move(callback), failedResult());
    const auto task = queue->createTask(Priority::HIGH);
    // A waiting task does not keep the manager alive. The body locks it for its own duration and
    // answers with a failure if it has gone.
    std::weak_ptr<IPPTLooksManager> weakManager = _looksManager;
    auto run = [once, weakManager, body = std::move(body)]() {
        const auto manager = weakManager.lock();
        if (!manager) {
            once->answer(failedResult());
            return SynchronousQTask::Result::FAILED;
        }
        try {
            // The body is evaluated before `answer` is entered, so when it throws, nothing has
            // been answered yet and the handler below can report the exception's own result.
            once->answer(body(*manager));
            return SynchronousQTask::Result::SUCCESS;
        } catch (const LibkavroException& failure) {
            once->answer(failure.getResult());
            return SynchronousQTask::Result::FAILED;
        }
    };
    auto queued = queue->createSynchronousQTaskFromTask(task, std::move(run), QTask::Tag::NONE);
    // A task cancelled or dropped before its body ran still answers.
    queued->onFinished = [once](const QTaskResult&) { once->answer(failedResult()); };
    // Comes last: `onFinished` must be set before the queue can take the task, and `queued` is
    // given away here.
    queue->getQHandler()->add(std::move(queued));
    return task;
}

ControlService::TaskHandle IPPTLookTasks::listLooks(Callback callback) {
    const auto queue = _queueService.lock();
    if (!queue) return answerAtOnce(callback, failedResult());
    return _queueLookTask(queue, std::move(callback),
                          [](IPPTLooksManager& looks) { return makeKavroLooksResult(looks.getLooks()); });
}

ControlService::TaskHandle IPPTLookTasks::getActiveLook(Callback callback) {
    const auto queue = _queueService.lock();
    if (!queue) return answerAtOnce(callback, failedResult());
    return _queueLookTask(queue, std::move(callback), [](IPPTLooksManager& looks) {
        const auto active = looks.getActiveLook();
        // Having no active look is not a failure: the answer is SUCCESS without a string.
        return active ? makeStringResult(active->id) : Result(ResultCode::SUCCESS);
    });
}

ControlService::TaskHandle IPPTLookTasks::setActiveLook(const std::string& id, Callback callback) {
    const auto queue = _queueService.lock();
    if (!queue) return answerAtOnce(callback, failedResult());
    // Checked after the queue, so a bad id is reported as INVALID_PARAMETER only while the queue
    // exists.
    if (const auto error = validateLookId(id)) {
        return answerAtOnce(callback, Result(ResultCode::INVALID_PARAMETER, ResultPayload(), *error));
    }
    // `id` is captured by value because the caller's reference may be gone when the body runs.
    return _queueLookTask(queue, std::move(callback), [id](IPPTLooksManager& looks) {
        looks.setActiveLook(id);
        return Result(ResultCode::SUCCESS);
    });
}

ControlService::TaskHandle IPPTLookTasks::deleteLook(const std::string& id, Callback callback) {
    const auto queue = _queueService.lock();
    if (!queue) return answerAtOnce(callback, failedResult());
    if (const auto error = validateLookId(id)) {
        return answerAtOnce(callback, Result(ResultCode::INVALID_PARAMETER, ResultPayload(), *error));
    }
    return _queueLookTask(queue, std::move(callback), [id](IPPTLooksManager& looks) {
        looks.deleteLook(id);
        return Result(ResultCode::SUCCESS);
    });
}

ControlService::TaskHandle IPPTLookTasks::uploadLook(const std::string& id, const std::string& name,
                                                     const std::vector<uint8_t>& lut, const std::vector<uint8_t>& icon,
                                                     Callback callback) {
    // Arguments are checked before the queue here, unlike in the other methods, so bad input is
    // reported even without one. The first error stops the chain: a bad id hides a bad name.
    auto error = validateLookId(id);
    if (!error) error = validateLookName(name);
    if (!error) error = validateLookData(lut);
    if (!error) error = validateLookIcon(icon);
    if (error) {
        return answerAtOnce(callback, Result(ResultCode::INVALID_PARAMETER, ResultPayload(), *error));
    }
    const auto queue = _queueService.lock();
    if (!queue) {
        // An empty callback is skipped, and the returned handle is null, so callers must test it
        // before use.
        if (callback)
            answerApplication(callback,
                              Result(ResultCode::OPERATION_FAILED, ResultPayload(), "queueservice is not available"));
        return nullptr;
    }
    LogStream::debug(DefaultLogTag) << Prefix << "trying to upload Look " << id << "..";
    // Both byte vectors are copied into the body, so the caller may release its own once this
    // returns.
    return _queueLookTask(queue, std::move(callback), [id, name, lut, icon](IPPTLooksManager& looks) {
        looks.uploadLook(id, name, lut, icon);
        return Result(ResultCode::SUCCESS);
    });
}

} // namespace libkavro
