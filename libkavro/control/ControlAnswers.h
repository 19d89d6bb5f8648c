#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/Result.h"
#include "queue/engine/QCommand.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {
class IPPTConnectionServiceImpl;
class IPPTOperation;
} // namespace libkavro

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

// Answers an operation that queued nothing, at once on the calling thread; the handle it returns is empty.
ControlService::TaskHandle answerAtOnce(const ControlService::Callback& callback, const Result& result);

// One vendor-PTP operation on `connection`, not yet queued.
std::shared_ptr<IPPTOperation> operationOf(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           IPPTOpCode code, std::vector<uint32_t> arguments = {},
                                           std::vector<uint8_t> payload = {});

} // namespace libkavro::control_answers
