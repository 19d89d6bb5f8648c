/*
 * Records how far the transaction on the command channel has come and decides whether the camera
 * has kept it waiting too long. `begin` opens a record, `advanced`, `allowQuiet`, `setDeadline`
 * and `setPhaseOpen` update it, and `end` closes it. `overrun` compares the record with the
 * judge's time and keeps the first bound found broken.
 */
#include "queue/ptp/CommandChannelWatch.h"

#include <fmt/format.h>

#include <mutex>

namespace libkavro {

std::string boundText(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
    return fmt::format("{} ms", bound.count());
}

void CommandChannelWatch::begin(Clock::time_point now, std::chrono::milliseconds silence) {
    std::lock_guard lock(_mutex);
    _waiting = true;
    _phaseOpen = false;
    _silence = silence;
    _quiet = silence;
    _done = "sent nothing";
    _lastAdvance = now;
    _deadline.reset();
    _deadlineBound.clear();
    _overrun.reset();
}

void CommandChannelWatch::advanced(Clock::time_point now) {
    std::lock_guard lock(_mutex);
    _lastAdvance = now;
    // Ends a widening made by `allowQuiet`, together with the wording that went with it.
    _quiet = _silence;
    _done = "sent nothing";
}

void CommandChannelWatch::allowQuiet(Clock::time_point now, std::chrono::milliseconds wait, std::string done) {
    std::lock_guard lock(_mutex);
    _lastAdvance = now;
    _quiet = wait;
    _done = std::move(done);
}

void CommandChannelWatch::setDeadline(Clock::time_point deadline, std::string bound) {
    std::lock_guard lock(_mutex);
    _deadline = deadline;
    _deadlineBound = std::move(bound);
}

void CommandChannelWatch::setPhaseOpen(bool open, std::chrono::milliseconds silence) {
    std::lock_guard lock(_mutex);
    _phaseOpen = open;
    _phaseSilence = silence;
}

void CommandChannelWatch::end() {
    std::lock_guard lock(_mutex);
    // `_overrun` is left in place, so `overrunFound` can still name the broken bound after the
    // transaction has ended.
    _waiting = false;
    _phaseOpen = false;
    _deadline.reset();
}

bool CommandChannelWatch::waiting() const {
    std::lock_guard lock(_mutex);
    return _waiting;
}

std::optional<std::string> CommandChannelWatch::overrun(Clock::time_point now,
                                                        std::optional<std::chrono::milliseconds> silence,
                                                        bool judgePhaseSilence) {
    std::lock_guard lock(_mutex);
    if (!_waiting) return std::nullopt;
    if (_overrun) return _overrun;
    // The judge's silence, widened as the transaction widened its own.
    const auto allowed = silence ? *silence + (_quiet - _silence) : _quiet;
    // With a silence of 5 s widened to 20 s, a judge that passes 10 s allows 10 + (20 - 5) = 25 s.
    // A gap of exactly 25 s is still within the bound.
    if (silence && !_phaseOpen && now - _lastAdvance > allowed) {
        _overrun = fmt::format("the camera {} for {}", _done, boundText(allowed));
    } else if (judgePhaseSilence && _phaseOpen && _phaseSilence.count() > 0 && now - _lastAdvance > _phaseSilence) {
        // A phase silence of 0 switches this test off, and the deadline below is then the one
        // bound on an open phase.
        _overrun = fmt::format("the camera sent nothing for {}", boundText(_phaseSilence));
    } else if (_deadline && now > *_deadline) {
        _overrun = _deadlineBound;
    }
    return _overrun;
}

std::optional<std::string> CommandChannelWatch::overrunFound() const {
    std::lock_guard lock(_mutex);
    return _overrun;
}

} // namespace libkavro
