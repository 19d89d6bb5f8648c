#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Logging.h"
#include "foundation/Result.h"

#include <memory>
#include <string>

// The small answers the setting files give, kept once for all of them.
namespace libkavro::setting_answers {

// Gives `result` to the caller's callback, when there is one, on the calling thread itself,
// not through the door into application code.
inline void answerOnThisThread(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    if (callback) callback->result(result);
}

// A failure carrying the setting operations' empty payload.
inline Result failedResult(ResultCode code = ResultCode::OPERATION_FAILED) { return Result(code, makeResultPayload()); }

// One log line under the library's tag, at a level chosen at run time.
inline void logLine(LogLevel level, const std::string& text) { logMessage(level, text, DefaultLogTag); }

} // namespace libkavro::setting_answers
