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
};

// Where the transaction that holds a network connection's command channel stands, for the judges of its camera:
// the transaction itself at each receive, and the keep-alive worker at each pass (which also judges a camera that
// sends nothing at all, on the connection's clock). Silence is judged on this channel alone: a packet that does
// not advance the transaction (an event or probe on the command channel), and anything on the event channel, keeps
// the connection alive but not the transaction.
//
// Thread-safety: every operation may be called from any thread; `_mutex` guards the whole record, so a judge never
// reads one transaction's stamp beside another's deadline.
class CommandChannelWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A transaction starts waiting for the camera at `now`; it has no deadline yet.
    void begin(Clock::time_point now);
    // The camera advanced the waiting transaction: a packet of its own, or a whole unit of its data.
    void advanced(Clock::time_point now);
    // The time by which the waiting transaction must have ended; replaces an earlier one.
    void setDeadline(Clock::time_point deadline);
    // No transaction waits.
    void end();
    bool waiting() const;
    // Why the waiting transaction is past its bounds at `now`: no advance for longer than `silence` (when given),
    // or its deadline passed. None when within them, or when no transaction waits.
    std::optional<std::string> overrun(Clock::time_point now, std::optional<std::chrono::milliseconds> silence) const;

private:
    mutable LibraryMutex _mutex; // guards the fields below; a leaf lock
    bool _waiting = false;
    Clock::time_point _lastAdvance;
    std::optional<Clock::time_point> _deadline;
};

} // namespace libkavro
