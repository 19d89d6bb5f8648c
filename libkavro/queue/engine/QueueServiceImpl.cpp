/*
 * Builds queued tasks, ties them to the handles callers keep, and passes sub-tasks and coroutines
 * to a shared `QHandler`. The `FromTask` factories take the priority from the handle, draw an id
 * through `createQTask` or `createSynchronousQTask`, and register the result on the handle. The
 * `execute` methods go through that same path and then add the task to the handler, so
 * registration comes before queueing. The id counter is atomic; queue state itself lives in the
 * handler.
 */
#include "queue/engine/QueueServiceImpl.h"

#include "foundation/Logging.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/CoroutineQCommand.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/TaskResultHelpers.h"

#include <stdexcept>

namespace libkavro {

QueueServiceImpl::QueueServiceImpl(std::shared_ptr<QHandler> handler)
    : handler(handler ? std::move(handler) : std::make_shared<QHandler>()) {}

// The handler is shared and may outlive this object through `getQHandler`, so it is closed
// explicitly instead of relying on the release of this pointer.
QueueServiceImpl::~QueueServiceImpl() {
    LogStream::debug(DefaultLogTag) << "Destructing QueueServiceImpl";
    handler->close();
}

void QueueServiceImpl::start() { handler->start(); }

void QueueServiceImpl::stop() {
    LogStream::info(DefaultLogTag) << "\n################### Aborting Queue ###################################";
    handler->close();
}

std::shared_ptr<TaskImpl> QueueServiceImpl::createTask(Priority priority) {
    return std::make_shared<TaskImpl>(priority);
}

size_t QueueServiceImpl::getQueueSizeByPriority(Priority priority) { return handler->countTasksByPriority(priority); }

bool QueueServiceImpl::hasKeepAliveTask() const { return handler->countTasksByTag(QTask::Tag::KEEP_ALIVE) > 0; }

// `fetch_add` returns the value before the increment, so two threads calling together get
// different ids, for example 7 and 8.
uint32_t QueueServiceImpl::getNextTaskId() { return taskIdCounter.fetch_add(1); }

std::shared_ptr<QTask> QueueServiceImpl::createQTask(std::vector<std::shared_ptr<QCommand>> commands, Priority priority,
                                                     QTask::Tag tag) {
    return std::make_shared<QTask>(priority, std::move(commands), getNextTaskId(), tag);
}

std::shared_ptr<QTask> QueueServiceImpl::createQTask(DynamicQTask::Generator generator, Priority priority,
                                                     QTask::Tag tag) {
    return std::make_shared<DynamicQTask>(priority, std::move(generator), getNextTaskId(), tag);
}

std::shared_ptr<QTask> QueueServiceImpl::createSynchronousQTask(SynchronousQTask::Body body, Priority priority,
                                                                QTask::Tag tag) {
    return std::make_shared<SynchronousQTask>(priority, std::move(body), getNextTaskId(), tag);
}

namespace {
// Evaluated as an argument of the factory call, so an empty handle throws before an id is drawn
// and before `_registered` dereferences it.
const std::shared_ptr<TaskImpl>& requireHandle(const std::shared_ptr<TaskImpl>& task) {
    if (!task) {
        throw std::invalid_argument("Tried to create a queued task from an empty task handle");
    }
    return task;
}
} // namespace

std::shared_ptr<QTask> QueueServiceImpl::createQTaskFromTask(const std::shared_ptr<TaskImpl>& task,
                                                             std::vector<std::shared_ptr<QCommand>> commands,
                                                             QTask::Tag tag) {
    return _registered(task, createQTask(std::move(commands), requireHandle(task)->getPriority(), tag));
}

std::shared_ptr<QTask> QueueServiceImpl::createQTaskFromTask(const std::shared_ptr<TaskImpl>& task,
                                                             DynamicQTask::Generator generator, QTask::Tag tag) {
    return _registered(task, createQTask(std::move(generator), requireHandle(task)->getPriority(), tag));
}

std::shared_ptr<QTask> QueueServiceImpl::createSynchronousQTaskFromTask(const std::shared_ptr<TaskImpl>& task,
                                                                        SynchronousQTask::Body body, QTask::Tag tag) {
    return _registered(task, createSynchronousQTask(std::move(body), requireHandle(task)->getPriority(), tag));
}

std::shared_ptr<QTask> QueueServiceImpl::_registered(const std::shared_ptr<TaskImpl>& task,
                                                     std::shared_ptr<QTask> qTask) {
    // Done before the task is returned, so a caller can only queue a task its handle already
    // knows.
    task->addQCommand(qTask);
    return qTask;
}

std::shared_ptr<TaskImpl> QueueServiceImpl::executeSubTask(SubTask subTask, std::shared_ptr<TaskImpl> task,
                                                           QTask::Tag tag) {
    // Comes before the handle is touched: without commands the answer is null even when the caller
    // passed a valid `task`.
    if (subTask.getCommands().empty()) {
        return nullptr;
    }
    if (!task) {
        task = createTask(Priority::NORMAL);
    }
    // The rvalue `getCommands` moves the list out of this by-value copy. The sub-task's state is
    // not handed to the task; its results keep flowing through whoever holds that state.
    handler->add(createQTaskFromTask(task, std::move(subTask).getCommands(), tag));
    return task;
}

std::shared_ptr<TaskImpl> QueueServiceImpl::executeSubTask(SubTask subTask, Priority priority, QTask::Tag tag) {
    // Checked here as well as in the overload called below, so that no handle is created for a
    // sub-task that has nothing to run.
    if (subTask.getCommands().empty()) {
        return nullptr;
    }
    return executeSubTask(std::move(subTask), createTask(priority), tag);
}

std::shared_ptr<TaskImpl> QueueServiceImpl::executeCoroutine(Coroutine<Result> coroutine,
                                                             std::shared_ptr<ResultCallback> callback,
                                                             Priority priority) {
    // Answered off the worker, which the coroutine's steps run on.
    auto onResult =
        [answer = std::make_shared<PendingAnswer>(std::move(callback))](CoroutineQCommand::Outcome outcome) -> bool {
        // The caller gets the `Result` whatever its code, while the command only learns whether it
        // was SUCCESS. A coroutine that returns an error code therefore answers with that code and
        // yields false here, without an exception.
        if (auto* result = std::get_if<Result>(&outcome)) {
            answer->answer(*result);
            return result->code == ResultCode::SUCCESS;
        }
        // The caller waits for an answer: it gets the failure, the task the exception.
        auto exception = std::get<std::exception_ptr>(outcome);
        // Has to come before the rethrow, which leaves the lambda.
        answer->answer(resultFromException(exception));
        std::rethrow_exception(exception);
    };
    // The command and its task draw separate ids, the command first: on a fresh service the
    // command gets 0 and the task 1. The handle from `createTask` draws none.
    auto command = std::make_shared<CoroutineQCommand>(std::move(coroutine), std::move(onResult), getNextTaskId());
    auto task = createTask(priority);
    handler->add(createQTaskFromTask(task, {std::move(command)}, QTask::Tag::NONE));
    return task;
}

// Without a `default` branch, a value outside the enumerators falls through to the empty view. The
// names are string literals, so the returned view stays valid for the whole program.
std::string_view priorityDisplayName(Priority priority) {
    switch (priority) {
    case Priority::REAL_TIME: return "RealTime";
    case Priority::HIGH: return "High";
    case Priority::NORMAL: return "Normal";
    case Priority::LOW: return "Low";
    case Priority::BACKGROUND: return "Background";
    }
    return "";
}

} // namespace libkavro
