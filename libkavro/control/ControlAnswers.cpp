/*
 * Gives control operations their two outcomes: an immediate answer with no task behind it, or a
 * built operation that the caller still has to queue.
 */
#include "control/ControlAnswers.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

namespace libkavro::control_answers {

ControlService::TaskHandle answerAtOnce(const ControlService::Callback& callback, const Result& result) {
    answerApplication(callback, result);
    return nullptr;
}

std::shared_ptr<IPPTOperation> operationOf(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           IPPTOpCode code, std::vector<uint32_t> arguments,
                                           std::vector<uint8_t> payload) {
    auto builder = IPPTQOperationBuilder();
    builder.operationCode(code).arguments(std::move(arguments));
    // With the default empty payload the builder's payload setter is never called, so only
    // operations with bytes to carry set one.
    if (!payload.empty()) builder.payload(std::move(payload));
    return builder.build(connection);
}

} // namespace libkavro::control_answers
