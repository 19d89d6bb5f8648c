#include "queue/engine/QCommand.h"

#include "foundation/Logging.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueLogging.h"
#include "queue/engine/TaskResultHelpers.h"

#include <optional>

namespace libkavro {

std::ostream& operator<<(std::ostream& out, QCommandResult::Status status) {
    switch (status) {
    case QCommandResult::Status::SUCCESS: return out << "SUCCESS";
    case QCommandResult::Status::FAILED: return out << "FAILED";
    case QCommandResult::Status::CANCELLED: return out << "CANCELLED";
    case QCommandResult::Status::OBSOLETE: return out << "OBSOLETE";
    }
    return out << "Status(" << static_cast<int32_t>(status) << ")";
}

ResultCode qCommandResultToResultCode(const QCommandResult& result) {
    switch (result.status) {
    case QCommandResult::Status::FAILED:
        return result.failure ? resultCodeFromException(result.failure) : ResultCode::OPERATION_FAILED;
    case QCommandResult::Status::CANCELLED: return ResultCode::OPERATION_FAILED;
    default: return ResultCode::SUCCESS;
    }
}

Result qCommandResultToResult(const QCommandResult& result) {
    if (result.status == QCommandResult::Status::FAILED && result.failure) {
        Result answer = resultFromException(result.failure);
        return Result(answer.code, std::nullopt, std::move(answer.message));
    }
    return Result(qCommandResultToResultCode(result));
}

void QCommand::markCancel() { _cancelled.exchange(true); }

void QCommand::reset() { _cancelled.store(false); }

std::shared_ptr<QCommandResult> QCommand::prepareExecution(const std::bitset<2>& checks) {
    if ((checks & CheckObsolete).any() && obsoleteCheck && obsoleteCheck(id)) {
        return finishObsolete();
    }
    if ((checks & CheckCancelled).any() && isCancelled()) {
        return finishCancelled();
    }
    return nullptr;
}

std::shared_ptr<QCommandResult> QCommand::execute() {
    std::shared_ptr<QCommandResult> result;
    while (!result) {
        result = executeStep();
    }
    return result;
}

namespace detail {

void runAndLog(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        logFatal(std::string("Exception thrown from onFinishedAsync: ") + e.what());
    } catch (...) {
        // Not a standard exception: still caught, so that no callback can end the process.
        logFatal("Exception thrown from onFinishedAsync: unknown exception");
    }
}

void runOnCompletionThread(std::function<void()> job, bool mayTakeKept) {
    // A refusal being answered here goes along: the job answers it too. Not into a delivery line's drain (the one
    // job that may not take a kept thread), which delivers other calls' events and answers.
    CompletionRegistry::completions().run(RefusedAnswer::carry([job = std::move(job)] { runAndLog(job); }, mayTakeKept),
                                          mayTakeKept);
}

} // namespace detail

} // namespace libkavro
