#include "connection/DeadlineWatch.h"

namespace libkavro {

// The bound counts from construction, on the owner's thread, however late the watch's thread starts.
DeadlineWatch::DeadlineWatch(Timing timing, std::chrono::milliseconds bound, std::function<void()> end)
    : _thread("deadline watch", [pause = _pause, start = timing.readNow(), timing, bound, end = std::move(end)] {
          _run(*pause, timing, start, bound, end);
      }) {}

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
