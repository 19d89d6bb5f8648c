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
// - Results and callbacks may be added from any thread. Callbacks run outside the state's lock
//   (they forward to other states, resume coroutines and answer the application), one at a time:
//   the thread that finds no delivery under way delivers until nothing is left, so a call made
//   from inside a callback, or beside the delivering thread, is delivered by that thread, in order,
//   and returns at once. Otherwise every callback has seen the result before the call returns.
// - A callback that throws is dropped (it is called no more); the others still receive the result,
//   and the first exception then passes on to the caller that delivered it.
class SubTask {
public:
    using ResultCallback = std::function<void(const Result&)>;

    class SharedState {
    public:
        SharedState() = default;
        explicit SharedState(Result result);

        // Keeps `callback` and calls it with every stored result and every later one. An empty
        // function is ignored.
        void addResultCallback(ResultCallback callback);
        // Stores `result` and calls every registered callback with it.
        void addResult(Result result);

    private:
        struct Registered {
            std::shared_ptr<const ResultCallback> callback; // empty once it has thrown
            size_t delivered = 0;                           // results it has received
        };
        // Delivers on this thread until no callback lacks a result; called with `lock` held and
        // no delivery under way.
        void _deliver(std::unique_lock<LibraryMutex>& lock);

        // Guards the three members below; a leaf lock, never held while a callback runs.
        LibraryMutex mutex;
        std::vector<Result> results;
        std::vector<Registered> resultCallbacks;
        bool delivering = false;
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
