#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace libkavro {

// The handle of one parked task. Copies share one state, whose identity is the identity of the
// postponement; the queue keeps only a weak reference to it, so a task whose handles are all gone
// is cancelled instead of waiting for ever.
class PostponedQTask {
public:
    struct State {};

    explicit PostponedQTask(std::shared_ptr<State> state) : state(std::move(state)) {}

    // A handle with a new, unique state.
    static PostponedQTask make() { return PostponedQTask(std::make_shared<State>()); }

    bool operator==(const std::shared_ptr<State>& other) const { return state == other; }

    std::shared_ptr<State> state;
};

// The request to park the running task, thrown from inside a task step (a command, a completion
// callback run inside the step, or the queue's postponer). It is not a failure: the worker moves
// the task to its postponed list and hands the new handle to `onPostponed`.
class PostponeNeededException : public std::exception {
public:
    using OnPostponed = std::function<void(PostponedQTask)>;

    // The raising command runs again when the task is resumed.
    static PostponeNeededException retryOperation(OnPostponed onPostponed);
    // The raising command counts as finished; the task goes on with the next one when resumed.
    static PostponeNeededException skipOperation(OnPostponed onPostponed);

    const char* what() const noexcept override;

    // Hands the handle of the parked task to `onPostponed`, when there is one.
    void wasPostponed(PostponedQTask handle) const;

    const bool skip;

private:
    PostponeNeededException(bool skip, OnPostponed onPostponed);

    std::optional<OnPostponed> _onPostponed;
};

} // namespace libkavro
