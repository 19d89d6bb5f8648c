#pragma once

#include "foundation/LibraryMutex.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace libkavro {

// An ordered line of deliveries into application code, run off the thread that produced them: the library's one
// type for every ordered delivery (the event listener's events, an observer's changes, one operation's progress
// updates and its final answer).
//
// Guarantees:
// - Jobs run one at a time, in the order `add` accepted them, each on a completion thread
//   (`detail::runOnCompletionThread`), never on the adding or flushing thread (but as `flush` says): a job may
//   wait for any other operation's answer, and whatever it waits for is not queued behind it unless it is a later
//   job of the same line.
// - A job runs with no library lock held; what one job wrote is visible to the next.
// - The line keeps itself alive while it has jobs: whoever made it may let go of it at once, and a job may let
//   go of the last owner of what produced it.
// - A job that throws is logged; the next one still runs.
// - A job added with `addLatest` takes the place of the one its slot still has waiting: a slow application hears
//   the latest of a run of changes, and the line holds one job per slot however fast they come.
// - Once `close` returned, the line takes no job: what waits is dropped (let go on the closing thread, outside the
//   line's lock), what is added later is ignored. A job already taken is not waited for: it may be the one that
//   closes, and it holds what it runs with through shared ownership, the line included.
// - `flush` never waits for the delivery, nor for a thread: at the process's thread limit the drain waits in the
//   completion registry's FIFO until a thread takes it, and jobs added meanwhile queue behind it. A drain is run on
//   the flushing thread only where the registry allows it (`CompletionRegistry::RunHereIfNoThread`, no lock held).
//
// Thread-safety: `add` takes only the line's own leaf lock, so it may be called under other library locks (to
// keep the order of changes made under them); `flush` takes that lock and hands the drain to the completion
// registry, which may be asked under a library lock too (a load's progress is fired inside its channel lock).
// `post` is both. `close` may be called from any thread, a job of the line included.
class DeliveryLine : public std::enable_shared_from_this<DeliveryLine> {
public:
    static std::shared_ptr<DeliveryLine> make();

    void add(std::function<void()> job);
    // Adds `job` in place of the waiting job of `slot` (which keeps its place in the order), or at the end.
    void addLatest(const void* slot, std::function<void()> job);
    void flush();
    void close();
    void post(std::function<void()> job) {
        add(std::move(job));
        flush();
    }

private:
    DeliveryLine() = default;
    void _drain();

    struct Job {
        const void* slot = nullptr; // none for a job that is never replaced
        std::function<void()> run;
    };

    LibraryMutex _mutex; // guards the members below; a leaf lock, never held while a job runs
    std::deque<Job> _jobs;
    bool _draining = false; // a completion thread runs the line's jobs
    bool _closed = false;
};

} // namespace libkavro
