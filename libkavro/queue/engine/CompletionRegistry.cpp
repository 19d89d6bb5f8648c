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
// The call whose answers are given on this thread now (`AnsweringFor`).
thread_local const CompletionRegistry::AnswerThread* answering = nullptr;

} // namespace

// One call's kept thread and the jobs given to it; guarded by the registry's `_mutex`.
struct CompletionRegistry::AnswerThread::Kept {
    std::deque<std::function<void()>> jobs;
    bool released = false; // its `AnswerThread` ended
    bool served = true;    // a thread serves it: false once that one has left it
};

struct CompletionRegistry::Thread {
    OwnedThread thread;
    std::shared_ptr<AnswerThread::Kept> kept; // the call it is kept for, if any
    bool coming = false;                      // counted in `_coming`
    bool idle = false;                        // listed in `_idle`
    bool finished = false;
    bool unowned = false; // let run by a close, counted in `_unownedRunning`
};

CompletionRegistry::RunHereIfNoThread::RunHereIfNoThread() noexcept : _outer(runHereIfNoThread) {
    runHereIfNoThread = true;
}

CompletionRegistry::RunHereIfNoThread::~RunHereIfNoThread() { runHereIfNoThread = _outer; }

CompletionRegistry::AnsweringFor::AnsweringFor(const AnswerThread* answer) noexcept : _outer(answering) {
    answering = answer;
}

CompletionRegistry::AnsweringFor::~AnsweringFor() { answering = _outer; }

CompletionRegistry::AnswerThread::~AnswerThread() { _registry._release(*_kept); }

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
        _changed.wait(lock, [this] { return _unownedRunning == 0 && _waiting.empty() && _listing == 0; });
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

bool CompletionRegistry::run(std::function<void()> job, bool mayTakeKept) {
    // Joining a finished thread still waits for its last instructions: never under a library lock (a transaction's
    // progress is posted from inside its channel lock). The next caller that holds none joins them.
    const bool free = lock_rule::heldByThisThread() == 0;
    if (free) _joinFinished();
    const bool mayRunHere = runHereIfNoThread && free && !onServingThread();
    std::function<void()> here;
    std::string failure;
    bool started = true;
    {
        std::unique_lock lock(_mutex);
        if (mayTakeKept && answering && &answering->_registry == this && answering->_kept->served) {
            answering->_kept->jobs.push_back(std::move(job));
            _work.notify_all();
            return true;
        }
        const uint64_t id = _nextJob++;
        _waiting.push_back({std::move(job), std::chrono::steady_clock::now(), id});
        if (_waiting.size() <= _coming || _wakeIdleLocked()) return true;
        // A new thread at once when no thread could take the job soon (none busy, none coming), when the caller
        // waits for it, or after a close (each job then has a thread of its own); else the starter judges.
        if (_closed || mayRunHere || (!_starving && _busy == 0 && _coming == 0)) {
            started = _start(lock, nullptr, failure);
            const auto mine =
                std::find_if(_waiting.begin(), _waiting.end(), [id](const auto& w) { return w.id == id; });
            if (!started && mayRunHere && mine != _waiting.end()) {
                // No thread took the job meanwhile, and none can: nothing else will.
                here = std::move(mine->job);
                _waiting.erase(mine);
            }
        } else {
            started = !_starving;
        }
        if (_waiting.size() > _coming) _starterWake.notify_all();
    }
    _logFailure(failure);
    if (here) {
        here();
        return false;
    }
    return started;
}

bool CompletionRegistry::reserveForAnswer(std::shared_ptr<AnswerThread>& kept) {
    kept.reset();
    auto state = std::make_shared<AnswerThread::Kept>();
    std::string failure;
    {
        std::unique_lock lock(_mutex);
        if (_closed) return true;
        if (!_idle.empty()) {
            // The latest idle thread: the others may end on their own.
            auto thread = std::move(_idle.back());
            _idle.pop_back();
            thread->idle = false;
            thread->kept = state;
            _work.notify_all();
        } else if (!_start(lock, state, failure)) {
            lock.unlock();
            _logFailure(failure);
            return false;
        }
    }
    kept.reset(new AnswerThread(*this, std::move(state)));
    return true;
}

void CompletionRegistry::_release(AnswerThread::Kept& kept) {
    std::lock_guard lock(_mutex);
    kept.released = true;
    _work.notify_all();
}

bool CompletionRegistry::onOwnThread() const noexcept { return ownRegistry == this; }

bool CompletionRegistry::_wakeIdleLocked() {
    if (_idle.empty()) return false;
    auto thread = std::move(_idle.back());
    _idle.pop_back();
    thread->idle = false;
    thread->coming = true;
    ++_coming;
    _work.notify_all();
    return true;
}

bool CompletionRegistry::_start(std::unique_lock<LibraryMutex>& lock, const std::shared_ptr<AnswerThread::Kept>& kept,
                                std::string& failure) {
    auto entry = std::make_shared<Thread>();
    entry->kept = kept;
    entry->coming = !kept;
    if (entry->coming) ++_coming;
    ++_listing;
    lock.unlock();
    bool started = true;
    try {
        // The thread keeps its entry: after a close nobody else does.
        entry->thread = OwnedThread("completion", [this, entry] { _serve(entry); });
    } catch (const std::system_error& error) {
        started = false;
        failure = error.what();
    }
    lock.lock();
    --_listing;
    if (!started) {
        if (entry->coming) --_coming;
        if (_starving) failure.clear();
        _starving = true;
        _changed.notify_all();
        return false;
    }
    ++_started;
    _starving = false;
    if (!_starter.owned() && !_ending) _startStarterLocked();
    if (_closed && entry->finished) {
        // Nobody joins after the close: this thread's start does, outside the lock, unless its caller holds another
        // library lock (a join there may wait for application code). The thread has let go of `_mutex` and touches
        // nothing more: given up, it needs no join.
        OwnedThread done = std::move(entry->thread);
        lock.unlock();
        if (lock_rule::heldByThisThread() == 0) {
            done.release();
        } else {
            done.letRun();
        }
        lock.lock();
    } else if (_closed) {
        entry->unowned = true;
        ++_unownedRunning;
        entry->thread.letRun();
    } else {
        _threads.push_back(std::move(entry));
    }
    _changed.notify_all();
    return true;
}

void CompletionRegistry::_startStarterLocked() {
    // Made while a thread can start: at the limit, no thread could be started to retry the others.
    try {
        _starter = OwnedThread("completion starter", [this] { _startWhileJobsWait(); });
    } catch (const std::system_error&) {
        // Tried again at the next start that succeeds; until then a job that finds no thread waits for another's.
    }
}

void CompletionRegistry::_logFailure(const std::string& failure) {
    if (failure.empty()) return;
    LogStream::error(DefaultLogTag) << "Could not start a thread for a completion (" << failure
                                    << "); completions wait for a thread";
}

void CompletionRegistry::_runJob(std::unique_lock<LibraryMutex>& lock, std::function<void()> job) {
    lock.unlock();
    {
        const auto running = std::move(job);
        running();
    }
    lock.lock();
}

void CompletionRegistry::_serve(const std::shared_ptr<Thread>& self) {
    ownRegistry = this;
    std::unique_lock lock(_mutex);
    for (;;) {
        if (const auto kept = self->kept) {
            // Kept for one call: its answers only, until its end.
            if (!kept->jobs.empty()) {
                auto job = std::move(kept->jobs.front());
                kept->jobs.pop_front();
                _runJob(lock, std::move(job));
                continue;
            }
            if (!kept->released && !_closed) {
                _work.wait(lock);
                continue;
            }
            kept->served = false;
            self->kept.reset();
        }
        if (!_waiting.empty()) {
            auto job = std::move(_waiting.front().job);
            _waiting.pop_front();
            _lastTake = std::chrono::steady_clock::now();
            if (self->coming) {
                self->coming = false;
                --_coming;
            }
            if (_waiting.empty()) _changed.notify_all();
            ++_busy;
            _runJob(lock, std::move(job));
            --_busy;
            continue;
        }
        if (self->coming) {
            // Woken or started for a job another thread took first.
            self->coming = false;
            --_coming;
        }
        if (_closed || self->unowned || _idleLeave > 0) break;
        self->idle = true;
        _idle.push_back(self);
        const auto until = std::chrono::steady_clock::now() + IdleLinger;
        _work.wait_until(lock, until, [&] { return !self->idle || _closed || _idleLeave > 0; });
        if (self->idle) {
            // Nothing came: it ends, unless a job came as it timed out.
            self->idle = false;
            std::erase(_idle, self);
            if (_waiting.empty()) break;
        }
    }
    self->finished = true;
    if (self->unowned) --_unownedRunning;
    _changed.notify_all();
}

void CompletionRegistry::_startWhileJobsWait() {
    std::unique_lock lock(_mutex);
    auto pause = FirstRetry;
    for (;;) {
        _starterWake.wait(lock, [this] { return _ending || _waiting.size() > _coming; });
        if (_ending) return;
        if (_wakeIdleLocked()) continue;
        // Threads that take jobs take the next one too: a new one only once no job was taken for a while.
        const auto due = std::max(_waiting.front().since, _lastTake) + StartDelay;
        if (!_starving && std::chrono::steady_clock::now() < due) {
            _starterWake.wait_until(lock, due, [this] { return _ending; });
            continue;
        }
        if (_coming > 0) {
            // A thread is on its way to the waiting jobs: another started beside it would wait for the same
            // scheduler, and then find them taken.
            _starterWake.wait_for(lock, StartDelay, [this] { return _ending; });
            continue;
        }
        std::string failure;
        if (_start(lock, nullptr, failure)) {
            pause = FirstRetry;
            continue;
        }
        if (!failure.empty()) {
            lock.unlock();
            _logFailure(failure);
            lock.lock();
        }
        _starterWake.wait_for(lock, pause, [this] { return _ending; });
        pause = std::min(pause * 2, LongestRetry);
    }
}

void CompletionRegistry::waitUntilIdle() {
    {
        std::lock_guard lock(_mutex);
        ++_idleLeave;
        _work.notify_all();
    }
    for (;;) {
        std::list<std::shared_ptr<Thread>> taken;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return _listing == 0 && (!_threads.empty() || _waiting.empty()); });
            taken.swap(_threads);
            if (taken.empty()) {
                --_idleLeave;
                return;
            }
        }
        for (auto& entry : taken) entry->thread.release();
    }
}

void CompletionRegistry::close(std::chrono::milliseconds bound) {
    std::list<std::shared_ptr<Thread>> taken;
    {
        std::unique_lock lock(_mutex);
        _closed = true;
        _work.notify_all();
        _changed.wait_for(lock, bound, [this] {
            return _waiting.empty() && _listing == 0 &&
                   std::all_of(_threads.begin(), _threads.end(), [](const auto& entry) { return entry->finished; });
        });
        taken.swap(_threads);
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
    return _threads.size();
}

std::size_t CompletionRegistry::waitingCount() const {
    std::lock_guard lock(_mutex);
    return _waiting.size();
}

std::size_t CompletionRegistry::threadsStarted() const {
    std::lock_guard lock(_mutex);
    return _started;
}

void CompletionRegistry::_joinFinished() {
    std::vector<std::shared_ptr<Thread>> done;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _threads.begin(); it != _threads.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = _threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : done) entry->thread.release();
}

} // namespace libkavro
