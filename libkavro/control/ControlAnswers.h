#pragma once

#include "foundation/Result.h"
#include "queue/engine/QCommand.h"

#include <optional>
#include <string>
#include <utility>

// The small pieces the control files share, kept once for all of them.
namespace libkavro::control_answers {

// The head of the control service's log lines.
inline constexpr const char* Prefix = "IPPTControlServiceImpl: ";

// Whether a command left nothing undone: it ran, or it was found unwanted before it started.
inline bool succeeded(QCommandResult::Status status) {
    return status == QCommandResult::Status::SUCCESS || status == QCommandResult::Status::OBSOLETE;
}

// The control operations' failure: OPERATION_FAILED with an empty payload and the message, when there is one.
inline Result failedResult(std::optional<std::string> message = std::nullopt) {
    return Result(ResultCode::OPERATION_FAILED, ResultPayload(), std::move(message));
}

} // namespace libkavro::control_answers
