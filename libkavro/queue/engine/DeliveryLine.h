#pragma once

#include "foundation/LibraryMutex.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace libkavro {

// An ordered line of deliveries into application code (an observer's changes, one operation's progress updates
// and its final answer), run off the thread that produced them.
//
// Guarantees:
// - Jobs run one at a time, in the order `add` accepted them, each on a completion thread
//   (`detail::runOnCompletionThread`), never on the adding thread: a job may wait for any other operation's
//   answer, and whatever it waits for is not queued behind it unless it is a later job of the same line.
// - A job runs with no library lock held; what one job wrote is visible to the next.
// - The line keeps itself alive while it has jobs: whoever made it may let go of it at once, and a job may let
//   go of the last owner of what produced it.
// - A job that throws is logged; the next one still runs.
// - A job added with `addLatest` takes the place of the one its slot still has waiting: a slow application hears
//   the latest of a run of changes, and the line holds one job per slot however fast they come.
// - Once `close` returned, no job starts: what waits is dropped, what is added later is ignored. A job already
//   running is not waited for (it may be the one that closes).
//
// Thread-safety: `add` takes only the line's own leaf lock, so it may be called under other library locks (to
// keep the order of changes made under them); `flush` starts the delivery and must be called with no library lock
// held. `post` is both.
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
