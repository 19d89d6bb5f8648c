#pragma once

#include "queue/engine/QCommand.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace libkavro {

template <typename T>
class Coroutine;

// The promise inside a coroutine frame. The body starts suspended and also suspends at its end,
// so the frame stays until its `Coroutine` is destroyed and its outcome can be read.
template <typename C, typename T>
struct CoroutinePromise {
    CoroutinePromise() : selfHandle(std::coroutine_handle<CoroutinePromise>::from_promise(*this)) {}

    C get_return_object() { return C(selfHandle); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T value) { resultValue = std::move(value); }
    void unhandled_exception() { exception = std::current_exception(); }

    std::coroutine_handle<CoroutinePromise> selfHandle;
    // The step of the awaited coroutine; true once it is done. Empty when nothing is awaited.
    std::function<bool()> awaitPoll;
    std::exception_ptr exception;
    std::optional<T> resultValue;
};

// A unit of work written as a C++ coroutine and advanced one step at a time by whoever steps it
// (the queue's worker through a `CoroutineQCommand`, or a caller of `execute`), so it never blocks
// the stepping thread.
//
// - Awaiting another `Coroutine` (or a command through `executeAsCoroutine`) suspends this one;
//   each later step advances the innermost awaited work by one step, and a finished level is
//   resumed one step later. A more urgent task can run between any two steps.
// - Move-only; destroying it destroys the frame with everything it awaits.
// - Not thread-safe: one thread steps it at a time.
template <typename T>
class [[nodiscard]] Coroutine {
public:
    using promise_type = CoroutinePromise<Coroutine<T>, T>;
    using Handle = std::coroutine_handle<promise_type>;
    // Not finished; finished with its value; or ended with an exception.
    using StepOutcome = std::variant<std::monostate, T, std::exception_ptr>;

    Coroutine() = default;
    explicit Coroutine(Handle handle) : _handle(handle) {}
    Coroutine(Coroutine&& other) noexcept
        : _handle(std::exchange(other._handle, nullptr)), _started(std::exchange(other._started, false)) {}
    Coroutine& operator=(Coroutine&& other) noexcept {
        if (this != &other) {
            _destroy();
            _handle = std::exchange(other._handle, nullptr);
            _started = std::exchange(other._started, false);
        }
        return *this;
    }
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
    ~Coroutine() { _destroy(); }

    bool hasHandle() const { return static_cast<bool>(_handle); }
    // Destroys the frame now, with everything it holds and awaits, as the destructor would; it stays started.
    void destroyFrame() { _destroy(); }
    bool isStarted() const { return _started; }
    bool isDone() const { return _handle && _handle.done(); }

    // One step of a top-level coroutine.
    StepOutcome execute_step();

    // Awaiting a coroutine always suspends the awaiting one.
    bool await_ready() const noexcept { return false; }
    template <typename AwaitingPromise>
    void await_suspend(std::coroutine_handle<AwaitingPromise> awaiting);
    T await_resume();

private:
    // One step as an awaited subroutine; true when it is done.
    bool _stepAsSubroutine();
    void _advance();
    void _destroy() {
        if (_handle) {
            _handle.destroy();
            _handle = nullptr;
        }
    }

    Handle _handle;
    bool _started = false;
};

template <typename T>
void Coroutine<T>::_advance() {
    auto& promise = _handle.promise();
    if (promise.awaitPoll) {
        if (promise.awaitPoll()) {
            promise.awaitPoll = nullptr; // resumed, collecting the awaited value, at the next step
        }
    } else if (!_handle.done()) {
        _handle.resume();
    }
}

template <typename T>
typename Coroutine<T>::StepOutcome Coroutine<T>::execute_step() {
    if (!_handle) {
        throw std::runtime_error("Stepped an empty coroutine");
    }
    _started = true;
    _advance();
    auto& promise = _handle.promise();
    if (promise.resultValue) {
        StepOutcome outcome{std::in_place_index<1>, std::move(*promise.resultValue)};
        promise.resultValue.reset();
        return outcome;
    }
    if (promise.exception) {
        return StepOutcome{std::in_place_index<2>, promise.exception};
    }
    return StepOutcome{};
}

template <typename T>
template <typename AwaitingPromise>
void Coroutine<T>::await_suspend(std::coroutine_handle<AwaitingPromise> awaiting) {
    if (!_handle) {
        throw std::runtime_error("Awaited an empty coroutine");
    }
    auto& awaitingPromise = awaiting.promise();
    if (awaitingPromise.awaitPoll) {
        throw std::runtime_error("Replacing subroutine is not supported");
    }
    // This object lives in the awaiting frame across the suspension.
    awaitingPromise.awaitPoll = [this] { return _stepAsSubroutine(); };
}

template <typename T>
bool Coroutine<T>::_stepAsSubroutine() {
    if (!_handle) {
        throw std::runtime_error("Executed empty Coroutine as subroutine");
    }
    _started = true;
    _advance();
    return _handle.done();
}

template <typename T>
T Coroutine<T>::await_resume() {
    if (!_handle) {
        throw std::runtime_error("Resumed from empty Coroutine");
    }
    auto& promise = _handle.promise();
    if (promise.resultValue) {
        T value = std::move(*promise.resultValue);
        promise.resultValue.reset();
        return value;
    }
    if (promise.exception) {
        std::rethrow_exception(promise.exception);
    }
    throw std::runtime_error("Resumed on coroutine that was not done");
}

namespace coroutine_helpers_details {

// The result type of awaiting a command: the `ResultType` of a typed command, else
// `QCommandResult`.
template <typename Command, typename = void>
struct DetermineQCommandResult {
    using type = QCommandResult;
};

template <typename Command>
struct DetermineQCommandResult<Command, std::void_t<typename Command::ResultType>> {
    using type = typename Command::ResultType;
};

} // namespace coroutine_helpers_details

// A coroutine that runs one `executeStep` of `command` per step until the command has its result,
// and returns a copy of it. An exception from the command ends the coroutine with it.
template <typename Command>
Coroutine<typename coroutine_helpers_details::DetermineQCommandResult<Command>::type>
executeAsCoroutine(std::shared_ptr<Command> command) {
    using R = typename coroutine_helpers_details::DetermineQCommandResult<Command>::type;
    for (;;) {
        std::shared_ptr<QCommandResult> result = command->executeStep();
        if (result) {
            if constexpr (std::is_same_v<R, QCommandResult>) {
                co_return QCommandResult(*result);
            } else {
                auto typed = std::dynamic_pointer_cast<R>(result);
                if (!typed) {
                    throw std::runtime_error("Command finished with a result of an unexpected type");
                }
                co_return R(*typed);
            }
        }
        co_await std::suspend_always{};
    }
}

} // namespace libkavro
