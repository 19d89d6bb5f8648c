#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Enums.h"
#include "foundation/Result.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/QHandler.h"
#include "queue/engine/QTask.h"
#include "queue/engine/SubTask.h"
#include "queue/engine/TaskImpl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace libkavro {

// The front of a connection's task queue: it makes task handles and queued tasks with ids from
// one counter, and runs sub-tasks and coroutines on its `QHandler` (whose guarantees hold for
// everything queued here).
//
// - The factories do not queue: the caller installs the task's completion callbacks and then
//   passes it to the handler's `add` (or `addUniqueByTag`).
// - Ids are 0, 1, 2, ... in the order they are drawn, from any thread; the counter wraps at 2^32.
// - Stopping, as destroying, closes the handler for good: what it holds and what is added later
//   finishes CANCELLED (see `QHandler::close`), so that no call waits on a connection that ended.
class QueueServiceImpl {
public:
    explicit QueueServiceImpl(std::shared_ptr<QHandler> handler = nullptr);
    QueueServiceImpl(const QueueServiceImpl&) = delete;
    QueueServiceImpl& operator=(const QueueServiceImpl&) = delete;
    virtual ~QueueServiceImpl();

    virtual void stop();
    virtual void start();
    virtual std::shared_ptr<TaskImpl> createTask(Priority priority);
    virtual size_t getQueueSizeByPriority(Priority priority);

    std::shared_ptr<QTask> createQTask(std::vector<std::shared_ptr<QCommand>> commands, Priority priority,
                                       QTask::Tag tag);
    std::shared_ptr<QTask> createQTask(DynamicQTask::Generator generator, Priority priority, QTask::Tag tag);
    std::shared_ptr<QTask> createSynchronousQTask(SynchronousQTask::Body body, Priority priority, QTask::Tag tag);

    // Queued tasks of the handle's priority, registered on the handle so that cancelling it
    // reaches them. An empty handle throws `std::invalid_argument`.
    std::shared_ptr<QTask> createQTaskFromTask(const std::shared_ptr<TaskImpl>& task,
                                               std::vector<std::shared_ptr<QCommand>> commands, QTask::Tag tag);
    std::shared_ptr<QTask> createQTaskFromTask(const std::shared_ptr<TaskImpl>& task, DynamicQTask::Generator generator,
                                               QTask::Tag tag);
    std::shared_ptr<QTask> createSynchronousQTaskFromTask(const std::shared_ptr<TaskImpl>& task,
                                                          SynchronousQTask::Body body, QTask::Tag tag);

    // Queues the sub-task's commands as one task registered on `task` (a new NORMAL handle when
    // empty) and returns the handle; an empty handle, and nothing queued, when it has no commands.
    std::shared_ptr<TaskImpl> executeSubTask(SubTask subTask, std::shared_ptr<TaskImpl> task, QTask::Tag tag);
    std::shared_ptr<TaskImpl> executeSubTask(SubTask subTask, Priority priority, QTask::Tag tag);

    // Queues the coroutine as the one command of a new task of that priority. `callback` receives
    // exactly one `Result`: the coroutine's own, the failure of the exception it ended with, or
    // OPERATION_FAILED when the task is cancelled or dropped before the coroutine finished.
    std::shared_ptr<TaskImpl> executeCoroutine(Coroutine<Result> coroutine, std::shared_ptr<ResultCallback> callback,
                                               Priority priority);

    uint32_t getNextTaskId();
    std::shared_ptr<QHandler> getQHandler() const { return handler; }
    bool hasKeepAliveTask() const;

private:
    std::shared_ptr<QTask> _registered(const std::shared_ptr<TaskImpl>& task, std::shared_ptr<QTask> qTask);

    std::shared_ptr<QHandler> handler;
    std::atomic<uint32_t> taskIdCounter{0};
};

// The queue's own display names of priorities: "RealTime", "High", "Normal", "Low", "Background";
// empty for any other value.
std::string_view priorityDisplayName(Priority priority);

} // namespace libkavro
