#include "queue/engine/CompletionRegistry.h"

#include "foundation/Logging.h"

#include <system_error>
#include <vector>

namespace libkavro {

CompletionRegistry::~CompletionRegistry() { waitUntilIdle(); }

CompletionRegistry& CompletionRegistry::completions() {
    static CompletionRegistry registry;
    return registry;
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
        // Started under the lock, so that the thread's last look at `finished` finds the job listed.
        entry->thread = OwnedThread("completion", [this, entry = entry.get(), work] {
            {
                const auto running = std::move(*work);
                running();
            }
            std::lock_guard lock(_mutex);
            entry->finished = true;
        });
        _jobs.push_back(std::move(entry));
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
