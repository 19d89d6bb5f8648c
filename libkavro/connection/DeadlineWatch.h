#pragma once

#include "connection/Dependencies.h"
#include "connection/PassPause.h"
#include "foundation/OwnedThread.h"

#include <chrono>
#include <functional>
#include <memory>

namespace libkavro {

// A bound on a sequence that waits for the camera (a connect, a disconnect), which nothing the camera sends can
// renew: while this object lives, a thread watches the timing's clock, and once `bound` has passed since the object
// was made it runs `end` once. `end` ends what the sequence waits on (the USB transport, the network road's
// channels), so that every call still waiting for the camera fails at once and the sequence answers.
//
// Guarantees:
// - `end` runs at most once, on the watch's own thread, and only after the bound has passed; a sequence that ends
//   sooner lets go of this object first, and nothing is done.
// - The destructor ends the thread and joins it; it never waits for the bound, only for an `end` under way. So
//   `end` must not wait for what the owner may hold while it lets go: the USB transport's `disconnect` waits for
//   the request lock once every waiting request has been woken, which the library never holds.
// - When no thread can be started (the process at its thread limit) nothing watches: the constructor logs it and
//   never throws, and `watching` is false, so that the owner bounds its wait itself. A sequence of transactions is
//   then bounded by each one's own timeout only.
// - The clock and the pause between looks are the timing's (`now`, `pause`, every `keepAlivePass`); without them
//   the steady clock and a wait the destructor cuts short.
//
// Ownership: a scoped object of the waiting thread, which outlives the thread; the thread touches the object's
// shared state and what `end` holds.
class DeadlineWatch {
public:
    DeadlineWatch(Timing timing, std::chrono::milliseconds bound, std::function<void()> end);
    ~DeadlineWatch();

    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // False when no thread could be started for the watch.
    bool watching() const noexcept { return _thread.owned(); }

private:
    static void _run(PassPause& pause, const Timing& timing, Timing::Clock::time_point start,
                     std::chrono::milliseconds bound, const std::function<void()>& end);

    std::shared_ptr<PassPause> _pause = std::make_shared<PassPause>();
    OwnedThread _thread; // declared last: started once the pause exists, joined first
};

} // namespace libkavro
