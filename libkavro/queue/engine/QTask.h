#pragma once

#include "foundation/Enums.h"
#include "foundation/LibraryMutex.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QCommand.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace libkavro {

// Why a task failed: the result of the command that reported FAILED, or the exception that ended
// the task (exactly one of the two is set, except for a synchronous body that reported failure).
struct QTaskFailedData {
    std::shared_ptr<QCommandResult> failedCommandResult;
    std::exception_ptr exception;
};

// A task's result. Its data depends on the status: nothing for SUCCESS and OBSOLETE, the failed
// data for FAILED, and for CANCELLED the result of the command that reported CANCELLED (empty
// when the task itself was cancelled).
class QTaskResult : public QCommandResult, public QCommandResultWithFailedData<QTaskFailedData> {
public:
    using Data = std::variant<std::monostate, std::optional<QTaskFailedData>, std::shared_ptr<QCommandResult>>;

    QTaskResult(uint64_t id, Status status, Data data = {}) : QCommandResult(id, status), data(std::move(data)) {}

    // FAILED, carrying `exception` and no command result.
    static QTaskResult makeFailedResult(uint64_t id, std::exception_ptr exception);

    // The failed data, or an empty value when there is none; never throws.
    const std::optional<QTaskFailedData>& getFailedData() const& override;
    // Throws "Cannot move failed data if there is none" when there is none.
    QTaskFailedData moveFailedData() && override;
    // For CANCELLED: the result of the command that reported CANCELLED; empty otherwise.
    std::shared_ptr<QCommandResult> getCancelledCommandResult() const;

    Data data;

private:
    static const std::optional<QTaskFailedData> nullValue;
};

// An ordered list of commands with a priority and a tag, itself a command: each step advances one
// step of its front command, so a queue can switch to a more urgent task between any two steps.
//
// Guarantees:
// - Commands run in list order. At the first command that reports FAILED or CANCELLED (or whose
//   step throws) the remaining ones finish CANCELLED, front first, and the task ends with that
//   status; OBSOLETE commands count as success.
// - The task answers its completion callbacks once (see `TypedQCommand`): SUCCESS, OBSOLETE (its
//   own obsolete check, before its first command finished), CANCELLED or FAILED, with the
//   exception in the failed data when a step threw.
// - `markCancel` may be called from any thread; it takes effect at the next step, and only when a
//   command is still to begin there: a task whose commands have all finished (SUCCESS or OBSOLETE)
//   ends SUCCESS, also when it is finished as cancelled, since the work was done. Everything else
//   is touched only by the thread that steps the task.
class QTask : public TypedQCommand<QTaskResult> {
public:
    // Marks tasks the queue must find again. Value 5 is not used.
    enum class Tag : int32_t {
        NONE = 0,
        KEEP_ALIVE = 1,
        ENABLE_LIVE_VIEW = 2,
        DISABLE_LIVE_VIEW = 3,
        LIVE_VIEW_STREAM = 4,
        SET_FOCUS_POINT = 6,
    };

    // Empty pointers among `commands` are dropped; the others are reset and queued in order.
    QTask(Priority priority, std::vector<std::shared_ptr<QCommand>> commands, uint64_t id, Tag tag);

    Priority getPriority() const { return _priority; }
    Tag getTag() const { return _tag; }
    std::vector<std::shared_ptr<QCommand>> getOperations() const;
    // The commands not finished yet, front first; for the stepping thread only.
    const std::deque<std::shared_ptr<QCommand>>& getOperationQueue() const { return _operationQueue; }
    std::optional<std::chrono::steady_clock::time_point> getStartTime() const { return _startTime; }

    // Replaces the command list only; the queue of unfinished commands is refilled by `reset`.
    void setOperations(std::vector<std::shared_ptr<QCommand>> commands);

    // The thread kept for this task's answers when a completion added it (`QHandler`); the queue lets it go once
    // the task has finished, and while it is parked (`answersKept` asks for one again when it goes on). Touched only
    // by the thread that adds, steps or finishes the task.
    std::shared_ptr<CompletionRegistry::AnswerThread> answerThread;
    bool answersKept = false;

    std::shared_ptr<QCommandResult> executeStep() override;
    std::shared_ptr<QCommandResult> finishCancelled() override;
    std::shared_ptr<QCommandResult> finishObsolete() override;
    // Ends the task FAILED carrying `exception`, after finishing its unfinished commands
    // CANCELLED. The queue uses it for exceptions that escape a step.
    std::shared_ptr<QCommandResult> finishFailed(std::exception_ptr exception);
    // Marks the task and every one of its commands, finished or not.
    void markCancel() override;
    // Clears the task's own flag, resets every command and queues them all again.
    void reset() override;

protected:
    virtual std::optional<QTaskResult> _handleSubCommandResult(std::shared_ptr<QCommandResult> result);
    std::optional<QTaskResult> _executeNextOperation();
    void _cancelRemainingOperations();
    void _makeRemainingOperationsObsolete();
    // Resets every command and queues them all again, leaving the task's own flag as it is.
    void _requeueOperations();

private:
    std::optional<std::chrono::steady_clock::time_point> _startTime;
    const Priority _priority;
    const Tag _tag;
    // Guards `_operations`, which `markCancel` reads from any thread while the stepping thread may
    // replace it (`setOperations`). A leaf lock: nothing else is taken while it is held.
    mutable LibraryMutex _operationsMutex;
    std::vector<std::shared_ptr<QCommand>> _operations;
    std::deque<std::shared_ptr<QCommand>> _operationQueue;
    // Every command has finished and none failed or was cancelled: the task's end is SUCCESS.
    bool _commandsDone = false;
};

std::ostream& operator<<(std::ostream& out, QTask::Tag tag);

// A task whose commands a generator builds at its first step (which runs no command). A cancel
// marked before or during that step is kept: the generated commands then finish CANCELLED at the
// next step. A generator that throws ends the task FAILED when it runs on a queue.
class DynamicQTask : public QTask {
public:
    using Generator = std::function<std::vector<std::shared_ptr<QCommand>>()>;

    // An empty generator is logged at FATAL and replaced by one that yields no commands.
    DynamicQTask(Priority priority, Generator generator, uint64_t id, Tag tag);

    std::shared_ptr<QCommandResult> executeStep() override;
    void reset() override;

private:
    Generator _generator;
    bool _generated = false;
};

// A task that runs one plain function in one step; the function's answer is the task's status,
// reported to the task's completion callbacks like any task. The body runs even when the task
// is marked cancelled (services answer their callers from inside it); a task that never runs
// (its queue is destroyed first) finishes CANCELLED. A body that throws ends the task FAILED
// when it runs on a queue.
class SynchronousQTask : public QTask {
public:
    enum class Result : int32_t {
        SUCCESS = 0,
        FAILED = 1
    };
    using Body = std::function<Result()>;

    // An empty body is logged at FATAL; running it yields FAILED.
    SynchronousQTask(Priority priority, Body body, uint64_t id, Tag tag);

    std::shared_ptr<QCommandResult> executeStep() override;
    void reset() override {}

private:
    Body _body;
};

} // namespace libkavro
