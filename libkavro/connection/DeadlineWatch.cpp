#include "connection/DeadlineWatch.h"

#include "foundation/Logging.h"

#include <system_error>

namespace libkavro {

// The bound counts from construction, on the owner's thread, however late the watch's thread starts.
DeadlineWatch::DeadlineWatch(Timing timing, std::chrono::milliseconds bound, std::function<void()> end) {
    const auto start = timing.readNow();
    try {
        _thread = OwnedThread("deadline watch", [pause = _pause, start, timing, bound, end = std::move(end)] {
            _run(*pause, timing, start, bound, end);
        });
    } catch (const std::system_error& error) {
        // A disconnect that threw here would leave the camera's session open: it goes on unwatched instead.
        LogStream::warn(DefaultLogTag) << "No thread to watch a bound of " << bound.count() << " ms (" << error.what()
                                       << "); each transaction is bounded by its own timeout only";
    }
}

DeadlineWatch::~DeadlineWatch() {
    _pause->end();
    _thread.release();
}

void DeadlineWatch::_run(PassPause& pause, const Timing& timing, Timing::Clock::time_point start,
                         std::chrono::milliseconds bound, const std::function<void()>& end) {
    while (timing.readNow() - start < bound) {
        if (!pause.wait(timing)) return;
    }
    if (pause.ended()) return;
    end();
}

} // namespace libkavro
