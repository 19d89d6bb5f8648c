#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"

#include <memory>

namespace libkavro::media_answers {

// Gives `result` to the caller's callback, when there is one.
inline void answer(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    if (callback) callback->onResult(result);
}

// A failure carrying the media operations' empty payload.
inline Result failure(ResultCode code) { return Result(code, makeResultPayload()); }

} // namespace libkavro::media_answers
