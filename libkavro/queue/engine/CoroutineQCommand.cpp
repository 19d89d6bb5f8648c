/*
 * Steps a coroutine as a queue command: `executeStep` runs the checks, `_step` advances the
 * coroutine once, and a null result means there is more to do. Whether the coroutine returns,
 * throws, is cancelled or is found obsolete, its outcome goes through `_answer`, whose flag keeps
 * the callback to one call. `coroutineToSubtask` connects that callback to the state of a
 * sub-task.
 */
#include "queue/engine/CoroutineQCommand.h"

#include "queue/engine/QueueServiceImpl.h"
#include "queue/engine/TaskResultHelpers.h"

#include <stdexcept>

namespace libkavro {

CoroutineQCommand::CoroutineQCommand(Coroutine<Result> coroutine, OnResult onResult, uint64_t id)
    : QCommand(id),
      _coroutine(std::make_shared<Coroutine<Result>>(std::move(coroutine))),
      _onResult(std::move(onResult)) {}

std::shared_ptr<QCommandResult> CoroutineQCommand::executeStep() {
    // `execute_step` marks the coroutine started before advancing it, so just the first pass
    // includes the obsolete check.
    const auto checks = _coroutine->isStarted() ? CheckCancelled : (CheckCancelled | CheckObsolete);
    if (auto result = prepareExecution(checks)) {
        return result;
    }
    return _step();
}

std::shared_ptr<QCommandResult> CoroutineQCommand::_step() {
    // Stepping a done coroutine again would yield `monostate`, since its value was already moved
    // out, and the command would look unfinished forever.
    if (!_coroutine->hasHandle() || _coroutine->isDone()) {
        throw std::runtime_error("Tried to execute finished CoroutineQCommand");
    }
    Coroutine<Result>::StepOutcome outcome;
    try {
        outcome = _coroutine->execute_step();
    } catch (...) {
        // The machinery of an await failed: the coroutine ends with that exception.
        outcome = std::current_exception();
    }
    if (std::holds_alternative<std::monostate>(outcome)) {
        return nullptr;
    }
    bool succeeded = false;
    if (auto* result = std::get_if<Result>(&outcome)) {
        succeeded = _answer(std::move(*result));
    } else {
        // The returned bool is ignored: if the callback does not rethrow, the command still ends
        // FAILED.
        _answer(std::get<std::exception_ptr>(outcome));
    }
    return std::make_shared<QCommandResult>(id, succeeded ? QCommandResult::Status::SUCCESS
                                                          : QCommandResult::Status::FAILED);
}

bool CoroutineQCommand::_answer(Outcome outcome) {
    // Without a callback this returns false, so even a coroutine that returned a value ends as
    // FAILED.
    if (_answered || !_onResult) {
        return false;
    }
    // Set before the call, so a callback that throws still counts as answered and a later cancel
    // cannot call it again.
    _answered = true;
    return _onResult(std::move(outcome));
}

std::shared_ptr<QCommandResult> CoroutineQCommand::finishCancelled() {
    _coroutine->destroyFrame();
    auto result = std::make_shared<QCommandResult>(id, QCommandResult::Status::CANCELLED);
    _answer(Result(qCommandResultToResultCode(*result)));
    return result;
}

std::shared_ptr<QCommandResult> CoroutineQCommand::finishObsolete() {
    _coroutine->destroyFrame();
    auto result = std::make_shared<QCommandResult>(id, QCommandResult::Status::OBSOLETE);
    _answer(Result(qCommandResultToResultCode(*result)));
    return result;
}

void CoroutineQCommand::reset() {
    if (_coroutine->isStarted()) {
        throw std::runtime_error("CoroutineQCommand cannot be reset!");
    }
}

SubTask coroutineToSubtask(std::weak_ptr<QueueServiceImpl> queue, Coroutine<Result> coroutine) {
    if (!queue.lock()) {
        return SubTask::make(Result(ResultCode::OPERATION_FAILED, makeResultPayload(), std::nullopt));
    }
    auto [subTask, state] = SubTask::make({});
    auto onResult = [state = state](CoroutineQCommand::Outcome outcome) -> bool {
        if (auto* result = std::get_if<Result>(&outcome)) {
            const bool succeeded = result->code == ResultCode::SUCCESS;
            state->addResult(std::move(*result));
            return succeeded;
        }
        // The sub-task's holders wait for a result: they get the failure, the task the exception.
        auto exception = std::get<std::exception_ptr>(outcome);
        // Stored before the rethrow, which leaves through `_answer` and `_step`, so no
        // `QCommandResult` is built for this step.
        state->addResult(resultFromException(exception));
        std::rethrow_exception(exception);
    };
    subTask.addCommand(std::make_shared<CoroutineQCommand>(std::move(coroutine), std::move(onResult), 0));
    return std::move(subTask);
}

} // namespace libkavro
