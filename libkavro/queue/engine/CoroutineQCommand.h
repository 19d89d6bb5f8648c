#pragma once

#include "foundation/Result.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/SubTask.h"

#include <exception>
#include <functional>
#include <memory>
#include <variant>

namespace libkavro {

class QueueServiceImpl;

// A queue command that steps a `Coroutine<Result>`, one coroutine step per command step.
//
// - `onResult` receives the coroutine's outcome exactly once, on the stepping thread, and answers
//   whether the command succeeded: the `Result`, or the exception the coroutine ended with (which
//   `onResult` may rethrow to fail the task). A command that ends without the coroutine finishing
//   (cancelled, found obsolete, or finished CANCELLED by its task) hands it the `Result` its
//   status maps to, OPERATION_FAILED for a cancel, after its frame was destroyed: what the frame's
//   objects do as they end (a file flushed, a hold let go) is done before the answer.
// - Cancel and obsolete checks happen between steps only; the obsolete check only before the first.
// - Destroying the command destroys an unfinished coroutine frame.
class CoroutineQCommand : public QCommand {
public:
    using Outcome = std::variant<Result, std::exception_ptr>;
    using OnResult = std::function<bool(Outcome)>;

    CoroutineQCommand(Coroutine<Result> coroutine, OnResult onResult, uint64_t id);

    std::shared_ptr<QCommandResult> executeStep() override;
    std::shared_ptr<QCommandResult> finishCancelled() override;
    std::shared_ptr<QCommandResult> finishObsolete() override;
    // Throws "CoroutineQCommand cannot be reset!" once the coroutine has started; before, it does
    // nothing (the cancel flag stays).
    void reset() override;

private:
    std::shared_ptr<QCommandResult> _step();
    bool _answer(Outcome outcome);

    std::shared_ptr<Coroutine<Result>> _coroutine;
    OnResult _onResult;
    bool _answered = false;
};

// A sub-task of one command that steps `coroutine`; the coroutine's final `Result` (or, when it
// throws or is cancelled, a failure `Result`) becomes the sub-task's result. With the queue gone,
// a sub-task without commands that holds OPERATION_FAILED.
SubTask coroutineToSubtask(std::weak_ptr<QueueServiceImpl> queue, Coroutine<Result> coroutine);

} // namespace libkavro
