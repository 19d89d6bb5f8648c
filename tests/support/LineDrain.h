#pragma once

#include "queue/engine/DeliveryLine.h"
#include "support/ThreadSync.h"

#include <chrono>
#include <memory>

namespace kavro_test {

// True once a job posted on `line` now has run: the jobs added before it ran first (the line keeps its order), each
// to its end (one at a time). False when it did not run within `limit`: the line is held, or closed.
inline bool lineRanWhatWasAdded(libkavro::DeliveryLine& line, std::chrono::milliseconds limit = WaitLimit) {
    const auto ran = std::make_shared<Gate>(); // shared with the job, which may run after a failed wait
    line.post([ran] { ran->open(); });
    return ran->wait(limit);
}

} // namespace kavro_test
