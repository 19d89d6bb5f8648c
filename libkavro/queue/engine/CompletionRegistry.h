#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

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
//
// Thread-safety: `run` may be called from any thread, a job included. `waitUntilIdle` and the destructor must not
// be called from a job of the same registry.
class CompletionRegistry {
public:
    CompletionRegistry() = default;
    CompletionRegistry(const CompletionRegistry&) = delete;
    CompletionRegistry& operator=(const CompletionRegistry&) = delete;
    // Waits until idle.
    ~CompletionRegistry();

    // The registry of the library's command completions. Destroyed with the process's static objects: a process
    // that ends through `exit` waits there for the jobs still running, rather than let them run on among
    // destroyed objects (one that leaves through `_exit` never gets there).
    static CompletionRegistry& completions();

    // Starts `job` on a new thread; false when none could be started and the job ran here (logged). A job that
    // throws ends the process: catch inside it.
    bool run(std::function<void()> job);
    // Joins every job's thread, also those of jobs started while it waits.
    void waitUntilIdle();
    // Jobs started and not yet joined.
    std::size_t threadCount() const;

private:
    struct Job {
        OwnedThread thread;
        bool finished = false; // guarded by _mutex
    };

    // Joins the threads of finished jobs; called without _mutex held.
    void _joinFinished();

    mutable LibraryMutex _mutex; // guards `_jobs` and each job's `finished`; a leaf lock
    std::list<std::shared_ptr<Job>> _jobs;
};

} // namespace libkavro
