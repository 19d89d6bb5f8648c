#pragma once

#include "foundation/Result.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/QTask.h"
#include "queue/engine/QueueLogging.h"

#include <exception>
#include <optional>
#include <sstream>
#include <string>

namespace libkavro {

// The code of an exception: the carried code of a `LibkavroException`, else UNKNOWN_ERROR.
ResultCode resultCodeFromException(std::exception_ptr exception);
// The `Result` of an exception: the carried result of a `LibkavroException`, else UNKNOWN_ERROR
// with the exception's text.
Result resultFromException(std::exception_ptr exception);

// OPERATION_FAILED for failure data without an exception (a refusal), else the exception's code.
// `F` is the failure data of an operation, with an `exception` member.
template <typename F>
ResultCode operationFailedDataToResultCode(const F& failedData) {
    return failedData.exception ? resultCodeFromException(failedData.exception) : ResultCode::OPERATION_FAILED;
}

// The failure data of the command that failed the task, when it is a result carrying an `F`.
template <typename F>
std::optional<F> getOperationFailedDataFromTaskFailedData(const QTaskFailedData& failedData) {
    const auto& commandResult = failedData.failedCommandResult;
    if (!commandResult) {
        return std::nullopt;
    }
    if (commandResult->status != QCommandResult::Status::FAILED) {
        detail::logFatal("QTaskResult failing operation has not actually failed");
    }
    if (const auto* withData = dynamic_cast<const QCommandResultWithFailedData<F>*>(commandResult.get())) {
        return withData->getFailedData();
    }
    detail::logFatal("QCommandResult is of unexpected type");
    return std::nullopt;
}

namespace detail {
// Logs the exception that ended a task, once, where its code is taken from it.
void logTaskException(std::exception_ptr exception) noexcept;
} // namespace detail

// One `ResultCode` for a finished task: SUCCESS when it succeeded (or was obsolete); the code of
// the exception that ended it (logged at ERROR, never rethrown); the code of the failing
// operation's failure data; OPERATION_FAILED for a cancelled task or a failure without data; and
// UNKNOWN_ERROR, logged at FATAL, when the failing command carries no `F`.
template <typename F>
ResultCode taskResultToResultCode(const QTaskResult& taskResult) {
    const auto& failedData = taskResult.getFailedData();
    if (!failedData) {
        return qCommandResultToResultCode(taskResult);
    }
    if (failedData->exception) {
        detail::logTaskException(failedData->exception);
        return resultCodeFromException(failedData->exception);
    }
    if (auto operationFailedData = getOperationFailedDataFromTaskFailedData<F>(*failedData)) {
        return operationFailedDataToResultCode(*operationFailedData);
    }
    detail::logFatal("QTask fail data contains no information");
    return ResultCode::UNKNOWN_ERROR;
}

// The text a standard output stream writes for `value` with default formatting.
template <typename T>
std::string type_to_string(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace libkavro
