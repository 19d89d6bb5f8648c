#pragma once

#include "foundation/ResultCode.h"
#include "queue/engine/PostponeNeededException.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>

namespace libkavro {

struct Result;

// How a command ended, with the id of the command it belongs to. Results are shared objects: the
// completion callbacks, the caller of the step and any waiter may keep them after the command
// is gone.
class QCommandResult {
public:
    enum class Status : int32_t {
        SUCCESS = 0,   // the work was done
        FAILED = 1,    // the work failed
        CANCELLED = 2, // the command was cancelled before or during its work
        OBSOLETE = 3,  // the obsolete check declared the work unwanted before it started
    };

    QCommandResult(uint64_t id, Status status) : id(id), status(status) {}
    QCommandResult(const QCommandResult&) = default;
    QCommandResult(QCommandResult&&) = default;
    QCommandResult& operator=(const QCommandResult&) = default;
    QCommandResult& operator=(QCommandResult&&) = default;
    virtual ~QCommandResult() = default;

    uint64_t id;
    Status status;
    // The exception a FAILED command ended with, when one did. Kept by every copy, also of the base alone: a command
    // awaited as a plain QCommand still answers what failed, not just that something did.
    std::exception_ptr failure;
};

std::ostream& operator<<(std::ostream& out, QCommandResult::Status status);

// Implemented by results that can carry failure data of type `F`.
template <typename F>
class QCommandResultWithFailedData {
public:
    virtual ~QCommandResultWithFailedData() = default;
    virtual const std::optional<F>& getFailedData() const& = 0;
    // Hands the failure data over; throws when there is none.
    virtual F moveFailedData() && = 0;
};

// FAILED with a `failure` gives that exception's code; other FAILED and CANCELLED give OPERATION_FAILED; SUCCESS,
// OBSOLETE and anything else SUCCESS.
ResultCode qCommandResultToResultCode(const QCommandResult& result);
// The same code, with the message of the exception a FAILED command ended with (see `resultFromException`).
Result qCommandResultToResult(const QCommandResult& result);

// One unit of queue work, advanced by repeated `executeStep` calls until one returns its result.
//
// - Cancellation is cooperative: `markCancel` may be called from any thread and only sets a flag
//   that the command reads at its next step boundary; a step that has started runs to its end.
// - Everything else is touched only by the thread that steps the command.
class QCommand {
public:
    static constexpr std::bitset<2> CheckObsolete{1};
    static constexpr std::bitset<2> CheckCancelled{2};

    explicit QCommand(uint64_t id) : id(id) {}
    QCommand(const QCommand&) = delete;
    QCommand& operator=(const QCommand&) = delete;
    virtual ~QCommand() = default;

    // One step; an empty pointer while the command is not finished.
    virtual std::shared_ptr<QCommandResult> executeStep() = 0;
    // End the command without doing its work; each runs the command's completion callbacks.
    virtual std::shared_ptr<QCommandResult> finishCancelled() = 0;
    virtual std::shared_ptr<QCommandResult> finishObsolete() = 0;
    virtual void markCancel();
    virtual void reset();

    bool isCancelled() const { return _cancelled.load(); }

    // The entry test of a step: the obsolete result, else the cancelled one, for the checks asked
    // for; an empty pointer when the step may run.
    std::shared_ptr<QCommandResult> prepareExecution(const std::bitset<2>& checks);

    // Runs the command to its end on the calling thread and returns its result (never empty).
    std::shared_ptr<QCommandResult> execute();

    const uint64_t id;
    // Set by the creator before the command runs; given the id, true when the work is unwanted.
    std::function<bool(uint64_t id)> obsoleteCheck;

private:
    std::atomic<bool> _cancelled{false};
};

namespace detail {
// Runs `job` on a thread of `CompletionRegistry::completions()`, which owns and joins it (when a later job finds
// it finished, or at exit within its bound); only a test waits for it. A job given while a task's answers are given
// (`CompletionRegistry::AnsweringFor`) goes to the thread kept for them, unless `mayTakeKept` is false (a delivery
// line's drain: listeners, not the call's answer).
// A job that throws is logged at FATAL. When no thread can be started the job waits for one, never lost and never
// run by the caller, unless the caller may run application code and asked for it
// (`CompletionRegistry::RunHereIfNoThread`).
void runOnCompletionThread(std::function<void()> job, bool mayTakeKept = true);
// Runs `job` here, logging at FATAL what it throws instead of passing it on.
void runAndLog(const std::function<void()>& job);
} // namespace detail

// A command that finishes with a richer result `R` (itself a `QCommandResult` with a static
// `makeFailedResult(id, exception)`) and hands it to two completion callbacks.
//
// - `onFinished` runs on the thread that finishes the command, inside its last step; what it
//   throws turns this command's result into FAILED carrying the exception (the postponement
//   signal passes through untouched).
// - `onFinishedAsync` runs afterwards on a new thread of its own (see `runOnCompletionThread`) with the same result;
//   what it throws is logged, never passed on.
// - Each callback runs at most once in the command's life: both are cleared when they have run.
template <typename R>
class TypedQCommand : public QCommand {
public:
    using ResultType = R;
    using QCommand::QCommand;

    // `execute`, with the result seen as an `R`.
    std::shared_ptr<R> executeTyped() { return std::static_pointer_cast<R>(execute()); }

    std::function<void(const R&)> onFinished;
    std::function<void(const R&)> onFinishedAsync;

protected:
    // Stores the result, runs the callbacks and returns the shared result. Subclasses call it when
    // their work ends.
    std::shared_ptr<R> finish(R result);
};

template <typename R>
std::shared_ptr<R> TypedQCommand<R>::finish(R result) {
    auto res = std::make_shared<R>(std::move(result));
    if (onFinished) {
        try {
            onFinished(*res);
        } catch (const PostponeNeededException&) {
            throw; // parks the task; the callbacks stay for the step that finishes it later
        } catch (...) {
            res = std::make_shared<R>(R::makeFailedResult(id, std::current_exception()));
        }
    }
    if (onFinishedAsync) {
        detail::runOnCompletionThread([callback = std::move(onFinishedAsync), res] { callback(*res); });
    }
    onFinished = nullptr;
    onFinishedAsync = nullptr;
    return res;
}

} // namespace libkavro
