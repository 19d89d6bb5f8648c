#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"
#include "queue/engine/ApplicationDoor.h"

#include <memory>

namespace libkavro::media_answers {

// Gives `result` to the caller's callback, when there is one, through the door into application code: a load's
// answer comes from the task queue's worker.
inline void answerThroughDoor(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    answerApplication(callback, result);
}

// A failure carrying the media operations' empty payload.
inline Result failure(ResultCode code) { return Result(code, makeResultPayload()); }
// The same, for a failure that names its cause.
inline Result failure(const Result& cause) { return Result(cause.code, makeResultPayload(), cause.message); }

} // namespace libkavro::media_answers
