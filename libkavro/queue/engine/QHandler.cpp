#include "queue/engine/QHandler.h"

#include "foundation/Logging.h"
#include "foundation/Result.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ServingThread.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/QueueLogging.h"

#include <algorithm>
#include <stdexcept>

namespace libkavro {

namespace {

// What the worker loop running on this thread needs to know about its handler.
struct WorkerThreadMark {
    const QHandler* handler = nullptr;
    // Set when the handler is destroyed on its own worker (a step dropped its last owner).
    bool handlerDestroyed = false;
};
thread_local WorkerThreadMark workerThread;

constexpr const char* RefusedForNoThread =
    "no thread can be started for the answer: the process is at its thread limit";

template <typename F>
void logFailure(const char* what, F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        LogStream::error(DefaultLogTag) << what << e.what();
    } catch (...) {
        LogStream::error(DefaultLogTag) << what << "unknown exception";
    }
}

} // namespace

QHandler::QHandler() : _postponer([this](const PostponedQTask& handle) { resumeTask(handle); }) {
    // The completions' registry made with the first queue, while a thread can start: it keeps one to retry the
    // others' starts once the process reaches its thread limit.
    CompletionRegistry::completions();
}

QHandler::~QHandler() {
    LogStream::debug(DefaultLogTag) << "Destructing QHandler";
    if (workerThread.handler == this) {
        workerThread.handlerDestroyed = true;
    }
    stop();
    _finishAbandonedTasks();
}

// ---- lifecycle

void QHandler::start() {
    std::unique_lock lock(_mutex);
    if (_closed || _state == State::RUNNING) {
        return;
    }
    if (_state == State::PAUSED) {
        _state = State::RUNNING;
        lock.unlock();
        _condition.notify_all();
        return;
    }
    _state = State::RUNNING;
    const auto generation = ++_workerGeneration;
    try {
        _worker = OwnedThread("task queue worker", [this, generation] { _run(generation); });
    } catch (...) {
        _state = State::STOPPED;
        throw;
    }
    ++_runningWorkers;
}

void QHandler::pause() {
    {
        std::lock_guard lock(_mutex);
        if (_state != State::RUNNING) {
            return;
        }
        _state = State::PAUSED;
    }
    _condition.notify_all();
}

void QHandler::stop() {
    OwnedThread previous;
    {
        std::lock_guard lock(_mutex);
        _state = State::STOPPED;
        previous = std::move(_worker);
    }
    _condition.notify_all();
    previous.release(); // stopped from its own step, it is detached and leaves once the step is over
    if (workerThread.handler != this) {
        // Also waits for a worker that stopped itself earlier and is still finishing its step.
        std::unique_lock lock(_mutex);
        _workersLeft.wait(lock, [this] { return _runningWorkers == 0; });
    }
}

void QHandler::close() {
    {
        std::lock_guard postponedLock(_postponedMutex);
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    // Answered before the worker is waited for: its step may be an answer waiting for one of these.
    _finishAllCancelled(_takeHeldTasks(true));
    stop(); // from a step of the worker's own, the worker ends the rest once that step is over
    if (!isWorkerThread()) {
        _finishAllCancelled(_takeHeldTasks());
    }
}

std::vector<std::shared_ptr<QTask>> QHandler::_takeHeldTasks(bool exceptStepped) {
    std::deque<PostponedEntry> parked;
    std::vector<std::shared_ptr<QTask>> held;
    {
        std::lock_guard postponedLock(_postponedMutex);
        std::lock_guard lock(_mutex);
        parked.swap(_postponedTasks);
        held = _taskQueue.drain();
        if (exceptStepped && _steppedTask) {
            // The worker finishes or parks it after its step; it stays where the worker looks for it.
            std::erase(held, _steppedTask);
            _taskQueue.push(_steppedTask);
        }
        held.insert(held.end(), _droppedTasks.begin(), _droppedTasks.end());
        _droppedTasks.clear();
    }
    for (auto& entry : parked) {
        held.push_back(std::move(entry.first));
    }
    return held;
}

void QHandler::_finishAllCancelled(const std::vector<std::shared_ptr<QTask>>& tasks) {
    for (const auto& task : tasks) {
        if (!task) continue;
        task->markCancel();
        _finishCancelled(task);
    }
}

QHandler::State QHandler::getState() const {
    std::lock_guard lock(_mutex);
    return _state;
}

// ---- the heap

void QHandler::add(std::shared_ptr<QTask> task) {
    if (task && _admitted(task)) {
        _push(std::move(task));
    }
}

bool QHandler::_admitted(const std::shared_ptr<QTask>& task) {
    auto& completions = CompletionRegistry::completions();
    if (!completions.onOwnThread()) return true;
    std::shared_ptr<CompletionRegistry::AnswerThread> kept;
    if (completions.reserveForAnswer(kept)) {
        task->answerThread = std::move(kept);
        task->answersKept = true;
        return true;
    }
    LogStream::error(DefaultLogTag) << RefusedForNoThread;
    // Answered here, before the call returns: the callback that made the call may wait for this answer. Whatever
    // the operation makes of its cancelled steps, what it answers is the refusal.
    const CompletionRegistry::RunHereIfNoThread here;
    const RefusedAnswer refused(Result(ResultCode::NO_FREE_MEMORY, std::nullopt, std::string(RefusedForNoThread)));
    _finishFailed(task, std::make_exception_ptr(LibkavroException(RefusedForNoThread, ResultCode::NO_FREE_MEMORY)));
    return false;
}

void QHandler::_push(std::shared_ptr<QTask> task) {
    {
        std::lock_guard lock(_mutex);
        if (!_closed) {
            _taskQueue.push(std::move(task));
            task.reset();
        }
    }
    if (task) {
        _finishAllCancelled({task});
        return;
    }
    _condition.notify_one();
}

void QHandler::addUniqueByTag(std::shared_ptr<QTask> task) {
    if (!task) {
        return;
    }
    const auto tag = task->getTag();
    if (tag == QTask::Tag::NONE) {
        detail::logFatal("Task without tag passed to addUniqueByTag().");
    }
    if (!_admitted(task)) {
        return;
    }
    {
        std::unique_lock lock(_mutex);
        if (_closed) {
            lock.unlock();
            _finishAllCancelled({task});
            return;
        }
        if (tag != QTask::Tag::NONE) {
            std::vector<std::shared_ptr<QTask>> replaced;
            for (const auto& element : _taskQueue.getElements()) {
                if (element.value && element.value->getTag() == tag) {
                    replaced.push_back(element.value);
                }
            }
            for (const auto& old : replaced) {
                _dropLocked(old);
            }
        }
        _taskQueue.push(std::move(task)); // in the same lock: the tag is never missing from the queue
    }
    _condition.notify_one();
}

bool QHandler::remove(const std::shared_ptr<QTask>& task) {
    if (!task) {
        return false;
    }
    bool removed;
    {
        std::lock_guard lock(_mutex);
        removed = _dropLocked(task);
    }
    if (removed) {
        _condition.notify_one();
    }
    return removed;
}

bool QHandler::_dropLocked(const std::shared_ptr<QTask>& task) {
    if (!_taskQueue.remove(task)) {
        return false;
    }
    task->markCancel();
    _droppedTasks.push_back(task);
    return true;
}

std::vector<std::shared_ptr<QTask>> QHandler::findTasksByTag(QTask::Tag tag) const {
    std::vector<std::shared_ptr<QTask>> found;
    std::lock_guard lock(_mutex);
    for (const auto& element : _taskQueue.getElements()) {
        if (element.value && element.value->getTag() == tag) {
            found.push_back(element.value);
        }
    }
    return found;
}

std::vector<std::shared_ptr<QTask>> QHandler::findTasksByPriority(Priority priority) const {
    std::vector<std::shared_ptr<QTask>> found;
    std::lock_guard lock(_mutex);
    for (const auto& element : _taskQueue.getElements()) {
        if (element.value && element.value->getPriority() == priority) {
            found.push_back(element.value);
        }
    }
    return found;
}

size_t QHandler::countTasksByTag(QTask::Tag tag) const {
    std::lock_guard lock(_mutex);
    const auto& elements = _taskQueue.getElements();
    return std::count_if(elements.begin(), elements.end(),
                         [&](const auto& element) { return element.value && element.value->getTag() == tag; });
}

size_t QHandler::countTasksByPriority(Priority priority) const {
    std::lock_guard lock(_mutex);
    const auto& elements = _taskQueue.getElements();
    return std::count_if(elements.begin(), elements.end(), [&](const auto& element) {
        return element.value && element.value->getPriority() == priority;
    });
}

// ---- postponement

PostponedQTask QHandler::addPostponed(std::shared_ptr<QTask> task) {
    if (!task) {
        throw std::runtime_error("task must not be nullptr");
    }
    auto handle = PostponedQTask::make();
    std::vector<std::shared_ptr<QTask>> expired;
    {
        std::lock_guard lock(_postponedMutex);
        if (!_isClosed()) {
            expired = _prunePostponedTasksLocked({});
            _postponedTasks.emplace_back(std::move(task), handle.state);
        }
    }
    if (task) {
        _finishAllCancelled({task});
    }
    _pushAll(std::move(expired));
    return handle;
}

void QHandler::resumeTask(const PostponedQTask& handle) {
    std::vector<std::shared_ptr<QTask>> moved;
    {
        std::lock_guard lock(_postponedMutex);
        moved = _prunePostponedTasksLocked(
            [&](const std::shared_ptr<QTask>&, const std::shared_ptr<PostponedQTask::State>& state) {
                return handle == state;
            });
    }
    _pushAll(std::move(moved));
}

void QHandler::removeTask(const PostponedQTask& handle) {
    std::vector<std::shared_ptr<QTask>> moved;
    {
        std::lock_guard lock(_postponedMutex);
        moved = _prunePostponedTasksLocked(
            [&](const std::shared_ptr<QTask>& task, const std::shared_ptr<PostponedQTask::State>& state) {
                if (!(handle == state)) return false;
                task->markCancel();
                return true;
            });
    }
    _pushAll(std::move(moved));
}

std::vector<std::shared_ptr<QTask>> QHandler::_prunePostponedTasksLocked(const PostponedPredicate& predicate) {
    std::vector<std::shared_ptr<QTask>> moved;
    for (auto entry = _postponedTasks.begin(); entry != _postponedTasks.end();) {
        auto state = entry->second.lock();
        if (!state) {
            // Nobody can resume it any more: it finishes CANCELLED at its next step.
            entry->first->markCancel();
            moved.push_back(std::move(entry->first));
            entry = _postponedTasks.erase(entry);
        } else if (predicate && predicate(entry->first, state)) {
            moved.push_back(std::move(entry->first));
            entry = _postponedTasks.erase(entry);
        } else {
            ++entry;
        }
    }
    return moved;
}

void QHandler::_pushAll(std::vector<std::shared_ptr<QTask>> tasks) {
    for (auto& task : tasks) {
        _push(std::move(task));
    }
}

void QHandler::_pruneExpiredPostponedTasks() {
    std::vector<std::shared_ptr<QTask>> expired;
    {
        std::lock_guard lock(_postponedMutex);
        expired = _prunePostponedTasksLocked({});
    }
    _pushAll(std::move(expired));
}

// ---- the worker

std::shared_ptr<CompletionRegistry::AnswerThread> QHandler::_keptFor(const std::shared_ptr<QTask>& task) {
    // Let go while it was parked: kept again as it goes on. None free and none can start: its answers wait for a
    // thread as any other job does.
    if (task->answersKept && !task->answerThread) {
        CompletionRegistry::completions().reserveForAnswer(task->answerThread);
    }
    return task->answerThread;
}

bool QHandler::handleTaskWork(const std::shared_ptr<QTask>& task) {
    // Its answers go to the thread kept for them, which is let go once the task has finished or parked (after this
    // scope).
    const auto kept = _keptFor(task);
    const CompletionRegistry::AnsweringFor answering(kept.get());
    try {
        _postponer.attemptTask(task);
        if (task->executeStep() == nullptr) return false;
        task->answerThread.reset();
        return true;
    } catch (const PostponeNeededException& signal) {
        _park(task, signal);
        return true;
    } catch (const std::exception& e) {
        LogStream::error(DefaultLogTag) << "A task has failed with error: " << e.what();
        _finishFailed(task, std::current_exception());
    } catch (...) {
        detail::logFatal("A task has failed with an unknown error");
        _finishFailed(task, std::current_exception());
    }
    return true;
}

void QHandler::_park(const std::shared_ptr<QTask>& task, const PostponeNeededException& signal) {
    LogStream::debug(DefaultLogTag) << "A task has been postponed";
    // Parked for as long as an event takes, it keeps no thread meanwhile.
    task->answerThread.reset();
    logFailure("Exception thrown from onPostponed: ", [&] { signal.wasPostponed(addPostponed(task)); });
    // A handle that nobody kept cancels the task now rather than at some later pruning.
    _pruneExpiredPostponedTasks();
}

void QHandler::_finishFailed(const std::shared_ptr<QTask>& task, std::exception_ptr exception) {
    _keptFor(task);
    const auto kept = std::exchange(task->answerThread, nullptr);
    const CompletionRegistry::AnsweringFor answering(kept.get());
    logFailure("A failed task could not be finished: ", [&] { task->finishFailed(std::move(exception)); });
}

void QHandler::_finishCancelled(const std::shared_ptr<QTask>& task) {
    _keptFor(task);
    const auto kept = std::exchange(task->answerThread, nullptr);
    const CompletionRegistry::AnsweringFor answering(kept.get());
    logFailure("A dropped task could not be finished: ", [&] { task->finishCancelled(); });
}

bool QHandler::isWorkerThread() const { return workerThread.handler == this; }

void QHandler::_run(uint64_t generation) {
    workerThread = WorkerThreadMark{this, false};
    const ServingThreadMark serving("a task queue's worker");
    zun::ScopeGuard unmark([] { workerThread = WorkerThreadMark{}; });

    std::shared_ptr<QTask> stepped; // the task of the previous step, still to be accounted for
    bool steppedDone = false;
    bool wasStepping = false; // this worker ran the previous step (another one may run while it waits)
    for (;;) {
        std::vector<std::shared_ptr<QTask>> dropped;
        std::shared_ptr<QTask> task;
        {
            std::unique_lock lock(_mutex);
            if (std::exchange(wasStepping, false)) {
                _stepping = false;
                _steppedTask.reset();
                if (generation != _workerGeneration) {
                    _condition.notify_all(); // a newer worker waits for this step to be over
                }
            }
            if (stepped && steppedDone) {
                _taskQueue.remove(stepped);
                std::erase(_droppedTasks, stepped); // it has answered already
                // Let go of it outside the lock and before the next choice: its last owner may own
                // the handler, and what its release stops must stop the next step too.
                lock.unlock();
                if (_releaseMayHaveDestroyedHandler(std::move(stepped))) {
                    return;
                }
                lock.lock();
            }
            stepped.reset(); // not done: the heap or the dropped list still holds it

            _condition.wait(lock, [&] { return _mustLeaveLocked(generation) || _hasWorkLocked(); });
            if (_mustLeaveLocked(generation)) {
                if (_closed) {
                    // Closed from a step of its own: what the handler holds ends here, after that step.
                    lock.unlock();
                    auto self = weak_from_this().lock();
                    _finishAllCancelled(_takeHeldTasks());
                    if (self) {
                        self.reset();
                        if (workerThread.handlerDestroyed) {
                            return;
                        }
                    }
                    lock.lock();
                }
                if (--_runningWorkers == 0) {
                    _workersLeft.notify_all();
                }
                return;
            }
            if (!_droppedTasks.empty()) {
                dropped.swap(_droppedTasks);
            } else {
                task = _taskQueue.top();
                if (!task) {
                    _taskQueue.pop();
                    continue;
                }
            }
            _stepping = true;
            _steppedTask = task;
            wasStepping = true;
        }

        // Held for the step, so that a step may drop the handler's last owner.
        auto self = weak_from_this().lock();
        if (!dropped.empty()) {
            for (const auto& droppedTask : dropped) {
                _finishCancelled(droppedTask);
            }
            dropped.clear();
        } else {
            steppedDone = handleTaskWork(task);
            stepped = std::move(task);
        }
        if (self) {
            self.reset();
            if (workerThread.handlerDestroyed) {
                return; // the handler is gone; touch nothing of it
            }
        }
    }
}

bool QHandler::_releaseMayHaveDestroyedHandler(std::shared_ptr<QTask> task) {
    auto self = weak_from_this().lock();
    task.reset();
    if (self) {
        self.reset();
        return workerThread.handlerDestroyed;
    }
    return false;
}

void QHandler::_finishAbandonedTasks() {
    // Callbacks run here may queue or park more work; repeat until nothing is left. A task finished in
    // the step that dropped the last owner may still be listed; finishing it again answers nothing,
    // since its callbacks have been cleared.
    for (auto abandoned = _takeHeldTasks(); !abandoned.empty(); abandoned = _takeHeldTasks()) {
        _finishAllCancelled(abandoned);
    }
}

} // namespace libkavro
