#include "queue/engine/CompletionRegistry.h"

#include "foundation/Logging.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace libkavro {

CompletionRegistry::~CompletionRegistry() {
    waitUntilIdle();
    std::unique_lock lock(_mutex);
    _jobFinished.wait(lock, [this] { return _unownedRunning == 0; });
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
    if (lock_rule::heldByThisThread() == 0) _joinFinished();
    // The thread moves the job out and lets go of it before it counts as finished; the caller touches it again
    // only when no thread started.
    auto work = std::make_shared<std::function<void()>>(std::move(job));
    auto entry = std::make_shared<Job>();
    try {
        std::lock_guard lock(_mutex);
        // Started under the lock, so that the thread's last look at `finished` finds the job listed. The thread
        // keeps its entry: after a close nobody else does.
        entry->thread = OwnedThread("completion", [this, entry, work] {
            {
                const auto running = std::move(*work);
                running();
            }
            std::lock_guard lock(_mutex);
            entry->finished = true;
            if (entry->unowned) --_unownedRunning;
            _jobFinished.notify_all();
        });
        if (_closed) {
            entry->unowned = true;
            ++_unownedRunning;
            entry->thread.letRun();
        } else {
            _jobs.push_back(std::move(entry));
        }
        return true;
    } catch (const std::system_error& error) {
        LogStream::error(DefaultLogTag) << "Could not start a thread for a completion (" << error.what()
                                        << "); running it on the calling thread";
    }
    (*work)();
    return false;
}

void CompletionRegistry::waitUntilIdle() {
    for (;;) {
        std::list<std::shared_ptr<Job>> taken;
        {
            std::lock_guard lock(_mutex);
            taken.swap(_jobs);
        }
        if (taken.empty()) return;
        for (auto& entry : taken) entry->thread.release();
    }
}

void CompletionRegistry::close(std::chrono::milliseconds bound) {
    std::list<std::shared_ptr<Job>> taken;
    {
        std::unique_lock lock(_mutex);
        _closed = true;
        _jobFinished.wait_for(lock, bound, [this] {
            return std::all_of(_jobs.begin(), _jobs.end(), [](const auto& entry) { return entry->finished; });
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
