/*
 * Stores results and replays them to callbacks, and merges several sub-tasks into one. Adding a
 * result or a callback stores it under the lock and then starts `_deliver`, unless a delivery is
 * already running and will pick it up. Each callback has its own count of results received, which
 * is how late registrations catch up. Combining joins the command lists and links the parts to the
 * new state through callbacks registered on them.
 */
#include "queue/engine/SubTask.h"

#include <exception>

namespace libkavro {

// ---- SharedState

SubTask::SharedState::SharedState(Result result) { results.push_back(std::move(result)); }

void SubTask::SharedState::addResultCallback(ResultCallback callback) {
    if (!callback) {
        return;
    }
    std::unique_lock lock(mutex);
    // A count of 0 makes a late callback start at the oldest result: with three stored, it
    // receives all three in order.
    resultCallbacks.push_back({std::make_shared<const ResultCallback>(std::move(callback)), 0});
    if (!delivering) _deliver(lock);
}

void SubTask::SharedState::addResult(Result result) {
    std::unique_lock lock(mutex);
    results.push_back(std::move(result));
    if (!delivering) _deliver(lock);
}

// Result by result: the callback that lacks the earliest result goes first (the earliest registered among
// equals), so each result reaches every callback before the next one reaches any, as when delivered at once.
void SubTask::SharedState::_deliver(std::unique_lock<LibraryMutex>& lock) {
    delivering = true;
    std::exception_ptr firstFailure;
    for (;;) {
        Registered* next = nullptr;
        for (Registered& entry : resultCallbacks) {
            // The strict `<` keeps the earlier registration on a tie. With callbacks A and B at 0
            // and two results stored, the order is A first, B first, A second, B second.
            if (entry.callback && entry.delivered < results.size() && (!next || entry.delivered < next->delivered))
                next = &entry;
        }
        if (!next) break;
        // Copies, and the entry found again by its callback: the vectors may grow while it runs.
        const auto callback = next->callback;
        // The count advances before the lock is released, so a result is not handed out again when
        // its callback throws.
        const Result result = results[next->delivered++];
        lock.unlock();
        checkNoLibraryLockHeld("a sub-task's result callback");
        bool threw = false;
        try {
            (*callback)(result);
        } catch (...) {
            threw = true;
            if (!firstFailure) firstFailure = std::current_exception();
        }
        lock.lock();
        if (threw) {
            // Only emptied here, which makes the selection above skip the entry; removal waits
            // until the loop is over.
            for (Registered& entry : resultCallbacks) {
                if (entry.callback == callback) entry.callback.reset();
            }
        }
    }
    // The lock is still held from the scan that found nothing to deliver. A result added by
    // another thread is thus either seen by that scan or finds `delivering` false and is delivered
    // by its own caller.
    std::erase_if(resultCallbacks, [](const Registered& entry) { return !entry.callback; });
    delivering = false;
    if (firstFailure) {
        lock.unlock();
        std::rethrow_exception(firstFailure);
    }
}

// ---- SubTask

SubTask::SubTask(std::vector<std::shared_ptr<QCommand>> commands)
    : commands(std::move(commands)), state(std::make_shared<SharedState>()) {}

std::pair<SubTask, std::shared_ptr<SubTask::SharedState>>
SubTask::make(std::vector<std::shared_ptr<QCommand>> commands) {
    SubTask subTask(std::move(commands));
    auto state = subTask.state;
    return {std::move(subTask), std::move(state)};
}

SubTask SubTask::make(Result result) {
    SubTask subTask;
    // No callback exists yet, so this only stores the result for those registered later.
    subTask.state->addResult(std::move(result));
    return subTask;
}

void SubTask::addCommand(std::shared_ptr<QCommand> command) { commands.push_back(std::move(command)); }

void SubTask::addResultCallback(ResultCallback callback) const {
    if (callback) {
        state->addResultCallback(std::move(callback));
    }
}

// ---- forwarders and combination

SubTaskForwarder forward_failures(std::optional<SubTask> subTask) { return {std::move(subTask), true, false}; }

SubTaskForwarder forward_all(std::optional<SubTask> subTask) { return {std::move(subTask), true, true}; }

SubTaskCombiner& SubTaskCombiner::operator+=(SubTaskForwarder forwarder) {
    forwarders.push_back(std::move(forwarder));
    return *this;
}

// Commands are gathered first because the combined state must exist before parts can forward to
// it. Registering a callback replays what a part already holds, so the combined state may have
// results before this returns.
SubTaskCombiner::operator SubTask() && {
    std::vector<std::shared_ptr<QCommand>> commands;
    for (const auto& forwarder : forwarders) {
        if (forwarder.subTask) {
            const auto& parts = forwarder.subTask->getCommands();
            commands.insert(commands.end(), parts.begin(), parts.end());
        }
    }
    auto [combined, combinedState] = SubTask::make(std::move(commands));
    auto failureForwarded = std::make_shared<std::atomic<bool>>(false);
    for (const auto& forwarder : forwarders) {
        if (!forwarder.subTask || !(forwarder.forwardFailures || forwarder.forwardSuccess)) {
            continue;
        }
        forwarder.subTask->addResultCallback([forwardSuccess = forwarder.forwardSuccess,
                                              forwardFailures = forwarder.forwardFailures, target = combinedState,
                                              failureForwarded](const Result& result) {
            if (result.code != ResultCode::SUCCESS) {
                // `exchange` returns the old value: the first failure sees false and passes, a
                // second from any part sees true and is dropped. `forwardFailures` is tested
                // first, so a part that keeps its failures to itself does not use up the single
                // slot.
                if (forwardFailures && !failureForwarded->exchange(true)) {
                    target->addResult(result);
                }
            } else if (forwardSuccess) {
                target->addResult(result);
            }
        });
    }
    return std::move(combined);
}

SubTaskCombiner operator+(SubTaskForwarder left, SubTaskForwarder right) {
    return SubTaskCombiner({std::move(left), std::move(right)});
}

// Extends a named combiner in place and returns the same object, whereas the rvalue overload below
// moves the list along, which lets a chain of `+` convert to a `SubTask` at its end.
SubTaskCombiner& operator+(SubTaskCombiner& combiner, SubTaskForwarder forwarder) {
    return combiner += std::move(forwarder);
}

SubTaskCombiner operator+(SubTaskCombiner&& combiner, SubTaskForwarder forwarder) {
    combiner += std::move(forwarder);
    return std::move(combiner);
}

SubTaskCombiner combineSubTasks(std::vector<SubTaskForwarder> forwarders) {
    return SubTaskCombiner(std::move(forwarders));
}

} // namespace libkavro
