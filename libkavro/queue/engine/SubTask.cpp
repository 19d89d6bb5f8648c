#include "queue/engine/SubTask.h"

namespace libkavro {

// ---- SharedState

SubTask::SharedState::SharedState(Result result) { results.push_back(std::move(result)); }

void SubTask::SharedState::addResultCallback(ResultCallback callback) {
    if (!callback) {
        return;
    }
    std::lock_guard lock(mutex);
    for (const auto& result : results) {
        callback(result);
    }
    resultCallbacks.push_back(std::move(callback));
}

void SubTask::SharedState::addResult(Result result) {
    std::lock_guard lock(mutex);
    for (const auto& callback : resultCallbacks) {
        callback(result);
    }
    results.push_back(std::move(result));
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
