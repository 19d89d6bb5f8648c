#include "queue/ptp/CommandChannelWatch.h"

#include <fmt/format.h>

#include <mutex>

namespace libkavro {

void CommandChannelWatch::begin(Clock::time_point now) {
    std::lock_guard lock(_mutex);
    _waiting = true;
    _lastAdvance = now;
    _deadline.reset();
}

void CommandChannelWatch::advanced(Clock::time_point now) {
    std::lock_guard lock(_mutex);
    _lastAdvance = now;
}

void CommandChannelWatch::setDeadline(Clock::time_point deadline) {
    std::lock_guard lock(_mutex);
    _deadline = deadline;
}

void CommandChannelWatch::end() {
    std::lock_guard lock(_mutex);
    _waiting = false;
    _deadline.reset();
}

bool CommandChannelWatch::waiting() const {
    std::lock_guard lock(_mutex);
    return _waiting;
}

std::optional<std::string> CommandChannelWatch::overrun(Clock::time_point now,
                                                        std::optional<std::chrono::milliseconds> silence) const {
    std::lock_guard lock(_mutex);
    if (!_waiting) return std::nullopt;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - _lastAdvance);
    if (silence && quiet > *silence) {
        return fmt::format("camera was not received for {} seconds", quiet.count() / 1000);
    }
    if (_deadline && now > *_deadline) return "camera held its data phase past its bound";
    return std::nullopt;
}

} // namespace libkavro
