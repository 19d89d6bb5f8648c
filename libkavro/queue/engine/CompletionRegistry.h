#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace libkavro {

// The owner of the threads that run completion callbacks apart from the thread that finished their command.
//
// Every job gets a thread of its own at once: a callback may block for long or wait for another command, so a
// bounded pool could starve. Production never waits for a job; a finished job's thread is joined when the next one
// starts, so the count of finished threads stays small. Tests wait with `waitUntilIdle` for every job, and with
// them for what the jobs held.
//
// Guarantees:
// - A job's captures are released on its thread before it counts as finished.
// - When no thread can be started, the job runs on the calling thread before `run` returns: it is never lost.
// - `waitUntilIdle` returns once no job runs, also those started by jobs while it waits.
// - `close(bound)` joins every job that has finished, or finishes within `bound`, and lets the others run on
//   unowned: a job running application code that waits for the closing thread cannot hold it longer. A job started
//   after the close runs on a thread of its own that nobody joins. Nothing is left finished and unjoined.
// - The process's registry (`completions`) is never destroyed: a process ending through `exit` closes it with
//   `ExitBound`, after the static objects made after its first use are gone and before those made earlier. A
//   completion reached from a later static object's destructor still runs, on a thread of its own.
//
// Thread-safety: `run` may be called from any thread, a job included. `waitUntilIdle`, `close` and the destructor
// must not be called from a job of the same registry.
class CompletionRegistry {
public:
    // How long a process's exit waits for completions still running: they are application code (a callback may
    // wait for the main thread, which is exiting), so the exit does not wait for them without bound.
    static constexpr std::chrono::milliseconds ExitBound{2000};

    CompletionRegistry() = default;
    CompletionRegistry(const CompletionRegistry&) = delete;
    CompletionRegistry& operator=(const CompletionRegistry&) = delete;
    // Waits until idle.
    ~CompletionRegistry();

    // The registry of the library's command completions; closed at exit as the class comment says.
    static CompletionRegistry& completions();

    // Starts `job` on a new thread; false when none could be started and the job ran here (logged). A job that
    // throws ends the process: catch inside it.
    bool run(std::function<void()> job);
    // Joins every job's thread, also those of jobs started while it waits.
    void waitUntilIdle();
    // Joins the jobs that have finished or finish within `bound`; lets the rest, and every later job, run unowned.
    void close(std::chrono::milliseconds bound);
    // Jobs started and not yet joined.
    std::size_t threadCount() const;

private:
    struct Job {
        OwnedThread thread;
        bool finished = false; // guarded by _mutex
        bool unowned = false;  // guarded by _mutex; let run by a close, counted in `_unownedRunning`
    };

    // Joins the threads of finished jobs; called without _mutex held.
    void _joinFinished();

    mutable LibraryMutex _mutex;   // guards what follows and each job's flags; a leaf lock
    LibraryCondition _jobFinished; // signalled under _mutex when a job finishes
    std::list<std::shared_ptr<Job>> _jobs;
    bool _closed = false;
    std::size_t _unownedRunning = 0; // the destructor waits for these: their threads touch `_mutex` at their end
};

} // namespace libkavro
