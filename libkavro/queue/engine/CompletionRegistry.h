#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace libkavro {

// The owner of the threads that run completion callbacks apart from the thread that finished their command.
//
// Every job gets a thread of its own while threads can start: a callback may block for long or wait for another
// command, so a bounded pool could starve. Production never waits for a job; a finished job's thread is joined when the
// next one starts, so the count of finished threads stays small. Tests wait with `waitUntilIdle` for every job, and
// with them for what the jobs held.
//
// At the process's thread limit no thread may start, and the job's caller is where application code must not run
// (a task queue's worker, a transport's receive thread, a library lock). So a job is never run by its caller: it
// waits in the registry until a thread takes it. A callback that waits for the answer of a call it made itself
// would then hold its own thread while that answer waits for one; so a call made on one of the registry's threads
// takes the thread its answer needs at the call (`reserveForAnswer`), and is refused at once when none can start.
//
// Guarantees:
// - A job's captures are released on its thread before it counts as finished.
// - Nothing is lost, nothing runs on the caller (but under `RunHereIfNoThread`): a job that finds no thread waits,
//   in order, and is taken by a thread kept for an answer, by a job's thread once its own job has ended, by the
//   thread a later `run` starts, or by the thread the registry's starter starts as soon as one can (it retries,
//   waiting `FirstRetry` and up to `LongestRetry` between tries, and never runs a job itself).
// - A thread kept by `reserveForAnswer` takes the first job that waits after it (which would otherwise wait for a
//   thread). Kept threads end once no job runs: no callback then waits for an answer.
// - `waitUntilIdle` returns once no job runs or waits, also those started by jobs while it waits. While no thread
//   can start, it waits for one.
// - `close(bound)` joins every job that has finished, or finishes within `bound`, and lets the others run on
//   unowned: a job running application code that waits for the closing thread cannot hold it longer. A job started
//   after the close runs on a thread of its own that nobody joins. Nothing is left finished and unjoined.
// - The process's registry (`completions`) is never destroyed: a process ending through `exit` closes it with
//   `ExitBound`, after the static objects made after its first use are gone and before those made earlier. A
//   completion reached from a later static object's destructor still runs, on a thread of its own.
//
// Thread-safety: `run` and `reserveForAnswer` may be called from any thread, a job included, also under a library
// lock. `waitUntilIdle`, `close` and the destructor must not be called from a job of the same registry.
class CompletionRegistry {
public:
    // How long a process's exit waits for completions still running: they are application code (a callback may
    // wait for the main thread, which is exiting), so the exit does not wait for them without bound.
    static constexpr std::chrono::milliseconds ExitBound{2000};
    // The starter's waits between tries while jobs wait for a thread: short at first (a thread that ends frees its
    // place at once), doubling up to the longest, so that a process kept at its limit is not woken often.
    static constexpr std::chrono::milliseconds FirstRetry{5};
    static constexpr std::chrono::milliseconds LongestRetry{200};

    // Starts the starter; when none can start, the next start that succeeds tries again.
    CompletionRegistry();
    CompletionRegistry(const CompletionRegistry&) = delete;
    CompletionRegistry& operator=(const CompletionRegistry&) = delete;
    // Waits until idle, then ends the starter.
    ~CompletionRegistry();

    // The registry of the library's command completions; closed at exit as the class comment says.
    static CompletionRegistry& completions();

    // Gives `job` a thread of its own: a kept one, else a new one; false when none could start and the job waits
    // (logged once as the registry starts to starve). A job that throws ends the process: catch inside it.
    bool run(std::function<void()> job);
    // For a call made on one of this registry's threads: keeps a thread parked for the answer it will deliver.
    // False when none can start: the call is then to be refused. True without a thread after a close.
    bool reserveForAnswer();
    // True on a thread of this registry (a job's, or one kept for an answer).
    bool onOwnThread() const noexcept;
    // Joins every job's thread, also those of jobs started while it waits.
    void waitUntilIdle();
    // Joins the jobs that have finished or finish within `bound`; lets the rest, and every later job, run unowned.
    void close(std::chrono::milliseconds bound);
    // Jobs' threads started (kept ones included) and not yet joined.
    std::size_t threadCount() const;
    // Jobs waiting for a thread.
    std::size_t waitingCount() const;

    // While one lives on this thread, a job `run` is given here that finds no thread runs here at once, when this
    // thread may run application code (it serves nothing and holds no library lock): for a caller that waits for
    // the job, or answers a call that it refuses for want of a thread, on the caller's own thread.
    class RunHereIfNoThread {
    public:
        RunHereIfNoThread() noexcept;
        ~RunHereIfNoThread();
        RunHereIfNoThread(const RunHereIfNoThread&) = delete;
        RunHereIfNoThread& operator=(const RunHereIfNoThread&) = delete;

    private:
        bool _outer;
    };

private:
    struct Job {
        OwnedThread thread;
        bool finished = false; // guarded by _mutex
        bool unowned = false;  // guarded by _mutex; let run by a close, counted in `_unownedRunning`
    };

    struct Start {
        bool started = false;
        std::string firstFailure; // set when this start began the starving: logged once the lock is let go
    };
    // Starts a thread that takes waiting jobs, or, `parked`, one kept until a job waits.
    Start _startLocked(bool parked);
    static void _logFailure(const Start& start);
    void _startStarterLocked();
    // A thread's body: takes waiting jobs until none waits, then counts the thread finished.
    void _serve(const std::shared_ptr<Job>& entry, bool parked);
    // The starter's body.
    void _startWhileJobsWait();
    // Threads that will take a waiting job without a start: kept ones, and started ones that took none yet.
    std::size_t _takersLocked() const { return _parked + _starting; }
    // Joins the threads of finished jobs; called without _mutex held.
    void _joinFinished();

    mutable LibraryMutex _mutex;   // guards what follows and each job's flags; a leaf lock
    LibraryCondition _changed;     // signalled under _mutex when a job finishes, a thread is listed or none waits
    LibraryCondition _jobQueued;   // wakes the kept threads: a job waits, or none runs
    LibraryCondition _starterWake; // wakes the starter: a job waits for a thread, or the registry ends
    std::list<std::shared_ptr<Job>> _jobs;
    std::deque<std::function<void()>> _waiting; // jobs no thread has taken yet, in order
    std::size_t _parked = 0;                    // threads kept for an answer and not yet woken for a job
    std::size_t _starting = 0;                  // threads started for waiting jobs that have not looked for one yet
    std::size_t _running = 0;                   // jobs running; the kept threads end when none does
    bool _starving = false;                     // the last start failed; only the first failure is logged
    bool _closed = false;
    bool _ending = false;            // the starter leaves
    std::size_t _unownedRunning = 0; // the destructor waits for these: their threads touch `_mutex` at their end
    OwnedThread _starter;            // last: it is started when the rest is made
};

} // namespace libkavro
