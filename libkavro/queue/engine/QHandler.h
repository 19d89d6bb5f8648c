#pragma once

#include "foundation/Enums.h"
#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"
#include "queue/engine/PostponeNeededException.h"
#include "queue/engine/PrioQueue.h"
#include "queue/engine/QTask.h"
#include "queue/engine/QTaskPostponer.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace libkavro {

// The engine of a connection's task queue: a priority heap of tasks stepped one step at a time
// on one worker thread, and the list of tasks parked until an event resumes them.
//
// Guarantees:
// - Order: only the top task is stepped, the lowest `Priority` value first and, among equal
//   priorities, the one added first. A task keeps the worker until it is done; a more urgent task
//   added meanwhile takes over at the next step boundary. A resumed task queues behind the
//   waiting tasks of its priority.
// - One step at a time, never under the queue lock, so tasks can be added, found and removed
//   while a step runs. A step is never interrupted; pause and stop act at the next boundary.
// - Exactly once: every task given to `add` answers its completion callbacks once, also when it
//   is dropped. An exception that escapes a step (a generator, a synchronous body, the
//   postponer's predicate) is logged and ends the task FAILED with the exception in its failed
//   data; a task removed from the heap (`remove`, `addUniqueByTag`) finishes CANCELLED on the
//   worker; the tasks still queued or parked when the handler is closed or destroyed finish
//   CANCELLED on the closing or destroying thread (on the worker when it closed its own handler,
//   after its step); `close` answers them before it waits for the worker, whose step may be waiting for one
//   of them. `stop` keeps queued tasks for a later `start`; `close` keeps none.
// - Closed: a task added, parked or resumed after `close` finishes CANCELLED at once on the adding
//   thread. The asynchronous completions of the tasks a close or destruction ends run each on a
//   completion thread of its own: one that waits for another's answer holds nothing up.
// - Parking: a parked task waits for `resumeTask` or `removeTask`; once every copy of its handle
//   is gone it finishes CANCELLED at the next park, resume or remove (at once when whoever
//   raised the signal kept no handle).
// - Threads: every operation may be called from any thread, the worker's own steps included.
//   `stop` from the worker does not wait for itself: the worker leaves after its current step.
// - Lifetime: own the handler through a `std::shared_ptr`; the worker then holds it during each
//   step, so a step may drop the last owner (a connection tearing itself down) safely.
// - Lock order: the postponer's recursive lock, then `_postponedMutex`, then `_mutex`. No step and
//   no callback runs under `_mutex` or `_postponedMutex` (a task taken from the parked list is pushed, or
//   finished when closed, after `_postponedMutex` is let go).
// - The worker is a serving thread (`ServingThreadMark`): no answer runs on it but the synchronous
//   `onFinished` of the library's own commands.
// - Calls from completions: a task added on a completion thread (a callback asking for more) keeps the thread its
//   answers will need at once (`CompletionRegistry::reserveForAnswer`, held in `QTask::answerThread`): the jobs its
//   steps and its end give run there, and no other job takes it, so that a callback waiting for that answer cannot
//   wait for its own thread, nor for one another application job took. The thread is let go once the task has
//   finished, and while the task is parked (an event may take minutes): one is kept again as the task goes on (at
//   the thread limit by then, its answers wait for a thread as any other job's do). When none is free at the call
//   and none can start (the process at its thread limit), the task finishes FAILED at once on the adding thread with
//   NO_FREE_MEMORY, "no thread can be started for the answer: the process is at its thread limit", its answer given
//   there before `add` returns; every failure the operation answers meanwhile is that refusal, code and message
//   (`RefusedAnswer`).
class QHandler : public std::enable_shared_from_this<QHandler> {
public:
    enum class State : int32_t {
        RUNNING = 0,
        PAUSED = 1,
        STOPPED = 2
    };
    using TaskQueue = prio_queue<std::shared_ptr<QTask>, uint64_t>;
    using PostponedEntry = std::pair<std::shared_ptr<QTask>, std::weak_ptr<PostponedQTask::State>>;
    using PostponedPredicate =
        std::function<bool(const std::shared_ptr<QTask>&, std::shared_ptr<PostponedQTask::State>)>;

    QHandler();
    QHandler(const QHandler&) = delete;
    QHandler& operator=(const QHandler&) = delete;
    virtual ~QHandler();

    // STOPPED -> RUNNING starts a worker; PAUSED -> RUNNING wakes it.
    void start();
    // RUNNING -> PAUSED: no step starts until `start`. Ignored when stopped.
    void pause();
    // -> STOPPED: the worker leaves after its current step; called from another thread, returns
    // once it has. Queued tasks stay queued.
    void stop();
    // `stop` for good, as a connection ends: every task held finishes CANCELLED, every task given
    // later at once, and `start` does nothing more.
    void close();
    State getState() const;
    // True on a thread that runs this handler's worker loop.
    bool isWorkerThread() const;

    // Queues the task (an empty pointer is ignored) and wakes the worker; closed, finishes it. Every call of the
    // application that queues work comes through here or `addUniqueByTag`: see "Calls from completions".
    void add(std::shared_ptr<QTask> task);
    // Replaces the queued tasks of the same tag (they finish CANCELLED), then adds the task. A task
    // without tag is logged at FATAL and added anyway.
    void addUniqueByTag(std::shared_ptr<QTask> task);
    // Takes the task out of the heap; it finishes CANCELLED on the worker after any step that is
    // running. False when it was not queued.
    bool remove(const std::shared_ptr<QTask>& task);
    // The queued tasks (the one being stepped included) with that tag or priority, in storage
    // order; parked tasks are not found.
    std::vector<std::shared_ptr<QTask>> findTasksByTag(QTask::Tag tag) const;
    std::vector<std::shared_ptr<QTask>> findTasksByPriority(Priority priority) const;
    size_t countTasksByTag(QTask::Tag tag) const;
    size_t countTasksByPriority(Priority priority) const;

    // Parks the task and returns its handle; throws "task must not be nullptr" for an empty one.
    // Closed, the task finishes at once and the handle resumes nothing.
    PostponedQTask addPostponed(std::shared_ptr<QTask> task);
    // Puts the parked task of `handle` back on the heap; a handle that matches none is ignored.
    void resumeTask(const PostponedQTask& handle);
    // The same, marked cancelled: it finishes CANCELLED at its next step.
    void removeTask(const PostponedQTask& handle);

    // One step of `task`; true when it must leave the heap (done, failed or parked).
    virtual bool handleTaskWork(const std::shared_ptr<QTask>& task);

    QTaskPostponer& getPostponer() { return _postponer; }

    // Diagnostics only: unsynchronised views.
    const TaskQueue& getTaskQueue() const { return _taskQueue; }
    const std::deque<PostponedEntry>& getPostponedTasks() const { return _postponedTasks; }

private:
    void _run(uint64_t generation);
    // Lets go of a finished task on the worker; true when that destroyed the handler.
    bool _releaseMayHaveDestroyedHandler(std::shared_ptr<QTask> task);
    bool _isClosed() const {
        std::lock_guard lock(_mutex);
        return _closed;
    }
    bool _mustLeaveLocked(uint64_t generation) const {
        return _state == State::STOPPED || generation != _workerGeneration;
    }
    bool _hasWorkLocked() const {
        return _state == State::RUNNING && !_stepping && (!_taskQueue.empty() || !_droppedTasks.empty());
    }
    // Removes the entry from the heap and hands it to the worker to finish CANCELLED.
    bool _dropLocked(const std::shared_ptr<QTask>& task);
    // False when the task was refused for want of a thread for its answer (and finished): see the class comment.
    bool _admitted(const std::shared_ptr<QTask>& task);
    // Pushes onto the heap and wakes the worker; closed, finishes the task instead.
    void _push(std::shared_ptr<QTask> task);
    // Takes every task queued, dropped or parked (with `exceptStepped`, not the one a step is running); takes
    // `_postponedMutex`, then `_mutex`.
    std::vector<std::shared_ptr<QTask>> _takeHeldTasks(bool exceptStepped = false);
    // Finishes each CANCELLED on this thread, each asynchronous completion on a thread of its own.
    static void _finishAllCancelled(const std::vector<std::shared_ptr<QTask>>& tasks);
    // Walks the postponed list: expired entries are taken out marked cancelled, live ones when `predicate` says
    // so; returns what was taken, for the caller to `_push` once it has let go of `_postponedMutex`.
    std::vector<std::shared_ptr<QTask>> _prunePostponedTasksLocked(const PostponedPredicate& predicate);
    // `_push` of each; called with no lock held (a closed handler finishes them here).
    void _pushAll(std::vector<std::shared_ptr<QTask>> tasks);
    void _pruneExpiredPostponedTasks();
    void _park(const std::shared_ptr<QTask>& task, const PostponeNeededException& signal);
    // The thread kept for the task's answers, kept again if it was let go at a park.
    static std::shared_ptr<CompletionRegistry::AnswerThread> _keptFor(const std::shared_ptr<QTask>& task);
    void _finishFailed(const std::shared_ptr<QTask>& task, std::exception_ptr exception);
    static void _finishCancelled(const std::shared_ptr<QTask>& task);
    void _finishAbandonedTasks();

    // Guards everything from `_state` to `_runningWorkers`; the queue lock, taken last.
    mutable LibraryMutex _mutex;
    // The worker waits here for work or for the order to leave. Used with `_mutex`.
    LibraryCondition _condition;
    // `stop` waits here for the workers to have left. Used with `_mutex`.
    LibraryCondition _workersLeft;
    State _state = State::STOPPED;
    TaskQueue _taskQueue;
    // Taken out of the heap by `remove` or `addUniqueByTag`, waiting for the worker to finish them.
    std::vector<std::shared_ptr<QTask>> _droppedTasks;
    // The latest worker; `stop` moves it out and releases it (from the worker itself, that detaches it).
    OwnedThread _worker;
    // Changes at every start, so that a worker left over from before a stop leaves after its step.
    uint64_t _workerGeneration = 0;
    // True while a worker runs a step; a newer worker waits for it.
    bool _stepping = false;
    // The task of the step running, which stays on the heap meanwhile; `close` leaves it to the worker.
    std::shared_ptr<QTask> _steppedTask;
    // Workers started and not yet left.
    int _runningWorkers = 0;
    // `close` has run; set under `_postponedMutex` too, so that nothing is parked after its drain.
    bool _closed = false;

    // Guards `_postponedTasks`; taken after the postponer's lock and before `_mutex`.
    mutable LibraryMutex _postponedMutex;
    std::deque<PostponedEntry> _postponedTasks;

    QTaskPostponer _postponer;
};

} // namespace libkavro
