#pragma once

#include "foundation/LibraryMutex.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace libkavro {

// How long a camera may take over a transaction's data phase on the network road, whatever it sends. Each whole
// packet shows the camera alive, not that the phase will ever end, so these bounds are measured from the phase's
// start and nothing the camera sends renews them. The connection gives the values (`Timing`, where each is named).
struct DataPhaseBounds {
    // A phase held in memory (device info, descriptors, lists) ends within this from its start data.
    std::chrono::milliseconds inMemory{0};
    // A phase written to a file (a download) may take what its size needs at `minimumRate` bytes a second, after
    // `allowance` from its start data.
    uint64_t minimumRate = 0;
    std::chrono::milliseconds allowance{0};
    // Once a data-out phase is acknowledged, the wait for the answer allows at most this for what the camera may
    // still have to read, and this when it showed no rate.
    std::chrono::milliseconds dataOutAnswerWait{0};
    // Within an open data phase the camera may send nothing for at most this long, whatever the phase's bound allows.
    std::chrono::milliseconds silence{0};
};

// A bound as the user reads it: "30 s", or "1500 ms" where whole seconds would round it.
std::string boundText(std::chrono::milliseconds bound);

// Where the transaction that holds a network connection's command channel stands, for the judges of its camera:
// the transaction itself at each receive, and the keep-alive worker at each pass (which also judges a camera that
// sends nothing at all, on the connection's clock). Silence is judged on this channel alone: a packet that does
// not advance the transaction (an event or probe on the command channel), and anything on the event channel, keeps
// the connection alive but not the transaction. Silence is not judged while a data phase is open: its deadline judges
// it instead (a pause within what the phase's bound promises is no stall), beside a silence of its own that no bytes
// earned before the pause widen. The first overrun a judge finds is kept, so
// that the transaction whose channel a judge ended answers with that bound's name, not with the closed channel.
//
// Thread-safety: every operation may be called from any thread; `_mutex` guards the whole record, so a judge never
// reads one transaction's stamp beside another's deadline.
class CommandChannelWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A transaction starts waiting for the camera at `now`, allowing it `silence` between advances; it has no deadline
    // yet.
    void begin(Clock::time_point now, std::chrono::milliseconds silence);
    // The camera advanced the waiting transaction: a packet of its own, or a whole unit of its data. The silence
    // judges it again from `now`.
    void advanced(Clock::time_point now);
    // From `now` the camera may stay quiet for `wait` in place of the silence, until it next advances the transaction;
    // past it, it is said to have `done` nothing for that long ("took nothing").
    void allowQuiet(Clock::time_point now, std::chrono::milliseconds wait, std::string done);
    // The time by which the waiting transaction must have ended, and the bound it keeps, named for the user ("the
    // camera did not end its data phase within 30 s"); replaces an earlier one.
    void setDeadline(Clock::time_point deadline, std::string bound);
    // While a data phase is open its deadline judges it, not the silence, and `silence` between advances beside it.
    void setPhaseOpen(bool open, std::chrono::milliseconds silence = {});
    // No transaction waits.
    void end();
    bool waiting() const;
    // Why the waiting transaction is past its bounds at `now`: no advance for longer than `silence` (when given, and
    // no data phase is open; widened as the transaction widened its own, see `allowQuiet`), none for longer than the
    // open data phase's silence (unless `judgePhaseSilence` is false: the caller has just received bytes), or its
    // deadline passed. None when within them, or when no transaction waits. The first overrun found is kept until the
    // next `begin`.
    std::optional<std::string> overrun(Clock::time_point now, std::optional<std::chrono::milliseconds> silence,
                                       bool judgePhaseSilence = true);
    // The overrun a judge found for the waiting (or last) transaction, if any.
    std::optional<std::string> overrunFound() const;

private:
    mutable LibraryMutex _mutex; // guards the fields below; a leaf lock
    bool _waiting = false;
    bool _phaseOpen = false;
    std::chrono::milliseconds _phaseSilence{0}; // within the open data phase; none when 0
    std::chrono::milliseconds _silence{0};
    std::chrono::milliseconds _quiet{0}; // the quiet allowed since `_lastAdvance`: the silence unless widened
    std::string _done;                   // what the camera did nothing of, for the overrun's text
    Clock::time_point _lastAdvance;
    std::optional<Clock::time_point> _deadline;
    std::string _deadlineBound;
    std::optional<std::string> _overrun;
};

} // namespace libkavro
