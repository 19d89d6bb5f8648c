#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace libkavro {

// The owner of the threads that run completion callbacks apart from the thread that finished their command.
//
// Threads follow the work: a job is taken by a thread that has nothing to do (one that finished its own job stays
// `IdleLinger` for the next), and a new thread starts only while jobs wait that no thread can take: at once when no
// thread is busy or coming, else once no thread is on its way to them (started or woken, not yet at work: it takes
// them in turn) and the waiting jobs have seen no thread take one for `StartDelay` (a callback may block for long
// or wait for another command, so a busy pool must still grow). So a download's progress and its answer, given
// while the one thread started for them is on its way, share it. Threads start outside the registry's lock, one at
// a time. A burst of short answers needs a few threads, not one each.
// A thread that has ended is joined by the next `run` whose caller holds no library lock (a join waits for the
// thread's last instructions), by `waitUntilIdle`, or by the close; production never waits for a job.
//
// At the process's thread limit no thread may start, and the job's caller is where application code must not run
// (a task queue's worker, a transport's receive thread, a library lock). So a job is never run by its caller (but
// under `RunHereIfNoThread`): it waits in the registry until a thread takes it. A callback that waits for the
// answer of a call it made itself would then hold its own thread while that answer waits for one; so a call made on
// one of the registry's threads keeps, at the call, a thread for its own answers (`reserveForAnswer`), and is refused
// at once when none is free and none can start.
//
// Guarantees:
// - A job's captures are released on its thread before it counts as finished.
// - Nothing is lost, nothing runs on the caller (but under `RunHereIfNoThread`): a job that finds no thread waits,
//   in order, and is taken by a thread that finishes its own job, by an idle one, or by one the starter starts as
//   soon as one can (it retries, waiting `FirstRetry` and up to `LongestRetry` between tries, and never runs a job
//   itself).
// - A kept thread (`AnswerThread`) serves only the jobs given while its `AnsweringFor` lives (the steps and the end
//   of the call's task), in order; no other job takes it, so an application job blocking on the application's lock
//   cannot take the thread a waiting callback's answer needs. Once its `AnswerThread` ends and its jobs have run it
//   is an ordinary thread again: kept threads never outnumber the calls whose answers are still to come.
// - `waitUntilIdle` returns once no job runs or waits and every thread, idle ones too, has ended and been joined,
//   also those started by jobs while it waits. While no thread can start, it waits for one. A thread kept for a call
//   ends once the call's `AnswerThread` does.
// - `close(bound)` ends the idle and kept threads, joins every job's thread that has finished or finishes within
//   `bound`, and lets the others run on unowned: a job running application code that waits for the closing thread
//   cannot hold it longer. A job started after the close runs on a thread of its own that nobody joins. Nothing is
//   left finished and unjoined: a job's thread that finished before its start returned is joined there, or given up
//   where the start's caller holds a library lock (it touches nothing more). No join runs under a library lock; the
//   registry's lock is never held while a thread starts, so the close keeps its bound also while threads come back
//   to a process at its limit.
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
    // How long waiting jobs see no thread take one before another starts while threads are busy: short next to a
    // blocked callback, long next to a short one, whose thread takes the next job instead.
    static constexpr std::chrono::milliseconds StartDelay{3};
    // How long a thread with nothing to do stays for the next job: longer than the gap between a camera's answers.
    static constexpr std::chrono::milliseconds IdleLinger{250};

    // Starts the starter; when none can start, the next start that succeeds tries again.
    CompletionRegistry();
    CompletionRegistry(const CompletionRegistry&) = delete;
    CompletionRegistry& operator=(const CompletionRegistry&) = delete;
    // Waits until idle, then ends the starter.
    ~CompletionRegistry();

    // The registry of the library's command completions; closed at exit as the class comment says.
    static CompletionRegistry& completions();

    // A thread kept for the answers of one call; its end lets the thread go (after the jobs given to it).
    class AnswerThread {
    public:
        ~AnswerThread();
        AnswerThread(const AnswerThread&) = delete;
        AnswerThread& operator=(const AnswerThread&) = delete;

    private:
        friend class CompletionRegistry;
        struct Kept;
        AnswerThread(CompletionRegistry& registry, std::shared_ptr<Kept> kept)
            : _registry(registry), _kept(std::move(kept)) {}
        CompletionRegistry& _registry;
        const std::shared_ptr<Kept> _kept;
    };

    // While one lives on this thread, the jobs `run` is given here go to the thread `answer` keeps (none: as usual),
    // except a delivery line's (`mayTakeKept` false): the answers of a call, not its listeners' events.
    class AnsweringFor {
    public:
        explicit AnsweringFor(const AnswerThread* answer) noexcept;
        ~AnsweringFor();
        AnsweringFor(const AnsweringFor&) = delete;
        AnsweringFor& operator=(const AnsweringFor&) = delete;

    private:
        const AnswerThread* _outer;
    };

    // Gives `job` a thread: the one kept for the answer being given here, an idle one, or a new one; false when none
    // could start and the job waits (logged once as the registry starts to starve). A job that throws ends the
    // process: catch inside it.
    bool run(std::function<void()> job, bool mayTakeKept = true);
    // For a call made on one of this registry's threads: keeps a thread for its answers (an idle one, else a new
    // one) in `kept`. False when none can be kept: the call is then to be refused. True with none after a close.
    bool reserveForAnswer(std::shared_ptr<AnswerThread>& kept);
    // True on a thread of this registry.
    bool onOwnThread() const noexcept;
    // Joins every job's thread, also those of jobs started while it waits; idle threads end for it.
    void waitUntilIdle();
    // Joins the jobs that have finished or finish within `bound`; lets the rest, and every later job, run unowned.
    void close(std::chrono::milliseconds bound);
    // Threads started and not yet joined.
    std::size_t threadCount() const;
    // Jobs waiting for a thread.
    std::size_t waitingCount() const;
    // Threads started since the registry was made (kept ones included): for tests of how threads follow the work.
    std::size_t threadsStarted() const;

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
    struct Thread;
    struct Waiting {
        std::function<void()> job;
        std::chrono::steady_clock::time_point since;
        uint64_t id;
    };

    // Starts a thread (kept for `kept`, else one that takes waiting jobs) with `_mutex` let go meanwhile; `lock`
    // holds it before and after. False when none could start: `failure` then holds the reason when this start began
    // the starving (logged once the lock is let go).
    bool _start(std::unique_lock<LibraryMutex>& lock, const std::shared_ptr<AnswerThread::Kept>& kept,
                std::string& failure);
    static void _logFailure(const std::string& failure);
    void _startStarterLocked();
    // A thread's body: serves its kept call, then waiting jobs, then stays idle a while.
    void _serve(const std::shared_ptr<Thread>& self);
    void _runJob(std::unique_lock<LibraryMutex>& lock, std::function<void()> job);
    // The starter's body.
    void _startWhileJobsWait();
    // Hands a waiting job to an idle thread; false when none is idle.
    bool _wakeIdleLocked();
    void _release(AnswerThread::Kept& kept);
    // Joins the threads of finished jobs; called without _mutex held.
    void _joinFinished();

    mutable LibraryMutex _mutex;   // guards what follows and each thread's and kept call's fields; a leaf lock
    LibraryCondition _changed;     // signalled under _mutex when a thread finishes or is listed, or none waits
    LibraryCondition _work;        // wakes idle and kept threads: a job waits, a call is kept or let go, a close
    LibraryCondition _starterWake; // wakes the starter: a job waits for a thread, or the registry ends
    std::list<std::shared_ptr<Thread>> _threads;     // started and not yet joined
    std::deque<std::shared_ptr<Thread>> _idle;       // threads with nothing to do, the latest last
    std::deque<Waiting> _waiting;                    // jobs no thread has taken yet, in order
    std::size_t _coming = 0;                         // threads started or woken for waiting jobs that took none yet
    std::size_t _busy = 0;                           // waiting jobs taken and running
    std::size_t _listing = 0;                        // threads being started outside the lock, not listed yet
    std::size_t _started = 0;                        // threads ever started
    std::size_t _idleLeave = 0;                      // `waitUntilIdle` calls running: idle threads end
    uint64_t _nextJob = 0;                           // the id of the next waiting job
    std::chrono::steady_clock::time_point _lastTake; // the last time a thread took a waiting job
    bool _starving = false;                          // the last start failed; only the first failure is logged
    bool _closed = false;
    bool _ending = false;            // the starter leaves
    std::size_t _unownedRunning = 0; // the destructor waits for these: their threads touch `_mutex` at their end
    OwnedThread _starter;            // last: it is started when the rest is made
};

} // namespace libkavro
