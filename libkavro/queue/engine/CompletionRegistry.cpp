#include "queue/engine/CompletionRegistry.h"

#include "foundation/Logging.h"
#include "foundation/ServingThread.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace libkavro {

namespace {

// The registry whose thread this is, if any.
thread_local const CompletionRegistry* ownRegistry = nullptr;
// A `RunHereIfNoThread` lives on this thread.
thread_local bool runHereIfNoThread = false;

} // namespace

CompletionRegistry::RunHereIfNoThread::RunHereIfNoThread() noexcept : _outer(runHereIfNoThread) {
    runHereIfNoThread = true;
}

CompletionRegistry::RunHereIfNoThread::~RunHereIfNoThread() { runHereIfNoThread = _outer; }

CompletionRegistry::CompletionRegistry() {
    std::lock_guard lock(_mutex);
    _startStarterLocked();
}

CompletionRegistry::~CompletionRegistry() {
    waitUntilIdle();
    OwnedThread starter;
    {
        // Unowned jobs may still queue others, which the starter serves.
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _unownedRunning == 0 && _waiting.empty(); });
        _ending = true;
        starter = std::move(_starter);
    }
    _starterWake.notify_all();
    starter.release();
}

CompletionRegistry& CompletionRegistry::completions() {
    // Never destroyed, so that a job let run at exit, or a completion reached from a static object's destructor
    // after the close, still finds it whole. Registered after its making, the close runs before the destructors
    // of the static objects made earlier, which may still finish commands.
    static CompletionRegistry* const registry = [] {
        auto* made = new CompletionRegistry;
        std::atexit([] { completions().close(ExitBound); });
        return made;
    }();
    return *registry;
}

bool CompletionRegistry::run(std::function<void()> job) {
    // Joining a finished thread still waits for its last instructions: never under a library lock (a transaction's
    // progress is posted from inside its channel lock). The next caller that holds none joins them.
    const bool free = lock_rule::heldByThisThread() == 0;
    if (free) _joinFinished();
    const bool mayRunHere = runHereIfNoThread && free && !onServingThread();
    std::function<void()> here;
    Start start;
    {
        std::lock_guard lock(_mutex);
        _waiting.push_back(std::move(job));
        if (_waiting.size() <= _takersLocked()) {
            _jobQueued.notify_all();
            return true;
        }
        start = _startLocked(false);
        if (!start.started && mayRunHere) {
            // The job was the last one queued, and no thread took it: nothing else can.
            here = std::move(_waiting.back());
            _waiting.pop_back();
        } else if (_waiting.size() > _takersLocked()) {
            // Jobs waited before this one: the thread started takes the first, the starter looks for the others'.
            _starterWake.notify_all();
        }
    }
    _logFailure(start);
    if (here) {
        here();
        return false;
    }
    return start.started;
}

bool CompletionRegistry::reserveForAnswer() {
    Start start;
    {
        std::lock_guard lock(_mutex);
        if (_closed) return true;
        start = _startLocked(true);
    }
    _logFailure(start);
    return start.started;
}

bool CompletionRegistry::onOwnThread() const noexcept { return ownRegistry == this; }

CompletionRegistry::Start CompletionRegistry::_startLocked(bool parked) {
    Start start;
    auto entry = std::make_shared<Job>();
    try {
        // Started under the lock, so that the thread finds itself counted and listed. The thread keeps its entry:
        // after a close nobody else does.
        entry->thread = OwnedThread("completion", [this, entry, parked] { _serve(entry, parked); });
    } catch (const std::system_error& error) {
        if (!_starving) start.firstFailure = error.what();
        _starving = true;
        return start;
    }
    start.started = true;
    _starving = false;
    if (!_starter.owned() && !_ending) _startStarterLocked();
    ++(parked ? _parked : _starting);
    if (_closed) {
        entry->unowned = true;
        ++_unownedRunning;
        entry->thread.letRun();
    } else {
        _jobs.push_back(std::move(entry));
    }
    _changed.notify_all();
    return start;
}

void CompletionRegistry::_startStarterLocked() {
    // Made while a thread can start: at the limit, no thread could be started to retry the others.
    try {
        _starter = OwnedThread("completion starter", [this] { _startWhileJobsWait(); });
    } catch (const std::system_error&) {
        // Tried again at the next start that succeeds; until then a job that finds no thread waits for another's.
    }
}

void CompletionRegistry::_logFailure(const Start& start) {
    if (start.firstFailure.empty()) return;
    LogStream::error(DefaultLogTag) << "Could not start a thread for a completion (" << start.firstFailure
                                    << "); completions wait for a thread";
}

void CompletionRegistry::_serve(const std::shared_ptr<Job>& entry, bool parked) {
    ownRegistry = this;
    std::unique_lock lock(_mutex);
    if (parked) {
        // Kept for the answer of a call a running job made: with no job running nobody waits for an answer.
        _jobQueued.wait(lock, [this] { return !_waiting.empty() || _running == 0 || _closed; });
        --_parked;
    } else {
        --_starting;
    }
    while (!_waiting.empty()) {
        auto job = std::move(_waiting.front());
        _waiting.pop_front();
        if (_waiting.empty()) _changed.notify_all();
        ++_running;
        lock.unlock();
        {
            const auto running = std::move(job);
            running();
        }
        lock.lock();
        if (--_running == 0 && _parked > 0) _jobQueued.notify_all();
    }
    entry->finished = true;
    if (entry->unowned) --_unownedRunning;
    _changed.notify_all();
}

void CompletionRegistry::_startWhileJobsWait() {
    std::unique_lock lock(_mutex);
    auto pause = FirstRetry;
    for (;;) {
        _starterWake.wait(lock, [this] { return _ending || _waiting.size() > _takersLocked(); });
        if (_ending) return;
        const auto start = _startLocked(false);
        if (start.started) {
            pause = FirstRetry;
            continue;
        }
        if (!start.firstFailure.empty()) {
            lock.unlock();
            _logFailure(start);
            lock.lock();
        }
        _starterWake.wait_for(lock, pause, [this] { return _ending; });
        pause = std::min(pause * 2, LongestRetry);
    }
}

void CompletionRegistry::waitUntilIdle() {
    for (;;) {
        std::list<std::shared_ptr<Job>> taken;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return !_jobs.empty() || _waiting.empty(); });
            taken.swap(_jobs);
            if (taken.empty()) return;
        }
        for (auto& entry : taken) entry->thread.release();
    }
}

void CompletionRegistry::close(std::chrono::milliseconds bound) {
    std::list<std::shared_ptr<Job>> taken;
    {
        std::unique_lock lock(_mutex);
        _closed = true;
        _jobQueued.notify_all();
        _changed.wait_for(lock, bound, [this] {
            return _waiting.empty() &&
                   std::all_of(_jobs.begin(), _jobs.end(), [](const auto& entry) { return entry->finished; });
        });
        taken.swap(_jobs);
        for (auto& entry : taken) {
            if (entry->finished) continue;
            entry->unowned = true;
            ++_unownedRunning;
        }
    }
    // A job marked unowned may finish meanwhile: letting a finished thread run unowned leaves nothing to join.
    for (auto& entry : taken) {
        if (entry->unowned) {
            entry->thread.letRun();
        } else {
            entry->thread.release();
        }
    }
}

std::size_t CompletionRegistry::threadCount() const {
    std::lock_guard lock(_mutex);
    return _jobs.size();
}

std::size_t CompletionRegistry::waitingCount() const {
    std::lock_guard lock(_mutex);
    return _waiting.size();
}

void CompletionRegistry::_joinFinished() {
    std::vector<std::shared_ptr<Job>> done;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _jobs.begin(); it != _jobs.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = _jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : done) entry->thread.release();
}

} // namespace libkavro
