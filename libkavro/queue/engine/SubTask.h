#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "queue/engine/QCommand.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace libkavro {

// A group of queue commands with a shared result channel. Whoever holds the shared state adds
// `Result`s to it; every callback registered on it receives every result, those added before
// the callback was registered included, in the order they were added.
//
// - Copies share the state; `executeSubTask` takes the commands and runs them as one queued task.
// - Results and callbacks may be added from any thread: the state's lock is held while the
//   callbacks run, so every callback sees the results in one order. A callback must not add to,
//   or register on, the state it is called from (the lock is not recursive).
class SubTask {
public:
    using ResultCallback = std::function<void(const Result&)>;

    class SharedState {
    public:
        SharedState() = default;
        explicit SharedState(Result result);

        // Calls `callback` with every stored result, then keeps it for the later ones. An empty
        // function is ignored.
        void addResultCallback(ResultCallback callback);
        // Calls every registered callback with `result`, then stores it. When a callback throws,
        // the exception passes on and the result is not stored.
        void addResult(Result result);

    private:
        // Guards both sequences; held while callbacks run. Taken after the lock of a constituent
        // state whose forwarding callback adds here.
        LibraryMutex mutex;
        std::vector<Result> results;
        std::vector<ResultCallback> resultCallbacks;
    };

    explicit SubTask(std::vector<std::shared_ptr<QCommand>> commands = {});

    // A new sub-task and a second pointer to its state, through which results are added later.
    static std::pair<SubTask, std::shared_ptr<SharedState>> make(std::vector<std::shared_ptr<QCommand>> commands);
    // A sub-task without commands that already holds `result`.
    static SubTask make(Result result);

    void addCommand(std::shared_ptr<QCommand> command);
    const std::vector<std::shared_ptr<QCommand>>& getCommands() const& { return commands; }
    std::vector<std::shared_ptr<QCommand>> getCommands() && { return std::move(commands); }
    void addResultCallback(ResultCallback callback) const;
    const std::shared_ptr<SharedState>& getState() const { return state; }

    bool operator==(const SubTask& other) const { return commands == other.commands && state == other.state; }

private:
    std::vector<std::shared_ptr<QCommand>> commands;
    std::shared_ptr<SharedState> state;
};

// One part of a combination and which of its results reach the combined sub-task.
struct SubTaskForwarder {
    std::optional<SubTask> subTask;
    bool forwardFailures = false;
    bool forwardSuccess = false;

    bool operator==(const SubTaskForwarder& other) const = default;
};

// Its failures (at most one per combination) reach the combined sub-task; successes do not.
SubTaskForwarder forward_failures(std::optional<SubTask> subTask);
// Every success and at most one failure per combination reach the combined sub-task.
SubTaskForwarder forward_all(std::optional<SubTask> subTask);

// Forwarders in order. Given up (as an rvalue), it converts to the combined sub-task: the
// commands of every part in forwarder order, and a state that receives the successes of the parts
// that forward them and the first failure of any part that forwards failures. Results a part
// already holds are forwarded during the conversion.
class SubTaskCombiner {
public:
    SubTaskCombiner() = default;
    explicit SubTaskCombiner(std::vector<SubTaskForwarder> forwarders) : forwarders(std::move(forwarders)) {}

    SubTaskCombiner& operator+=(SubTaskForwarder forwarder);
    operator SubTask() &&;

    const std::vector<SubTaskForwarder>& getForwarders() const { return forwarders; }

private:
    std::vector<SubTaskForwarder> forwarders;
};

SubTaskCombiner operator+(SubTaskForwarder left, SubTaskForwarder right);
SubTaskCombiner& operator+(SubTaskCombiner& combiner, SubTaskForwarder forwarder);
SubTaskCombiner operator+(SubTaskCombiner&& combiner, SubTaskForwarder forwarder);
SubTaskCombiner combineSubTasks(std::vector<SubTaskForwarder> forwarders);

} // namespace libkavro
