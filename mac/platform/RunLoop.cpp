/*
 * Keeps posted work in a heap ordered by due time, then by posting sequence, and runs it on the
 * thread that is inside _runUntil. Every way of posting ends in performAt, which pushes under the
 * lock and wakes the loop. run and runUntil share _runUntil, which takes out one due item at a
 * time, or sleeps until there is one, and calls it with the lock released. A thread-local pointer
 * tracks the innermost active loop, so runs can nest.
 */
#include "platform/RunLoop.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {
// The loop whose run() is active on this thread (the innermost one when runs nest).
thread_local NSRunLoop* tRunningLoop = nullptr;
} // namespace

NSRunLoop& NSRunLoop::mainRunLoop() {
    static auto* loop = new NSRunLoop; // never destroyed: threads may still post at exit
    return *loop;
}

NSRunLoop& NSRunLoop::currentRunLoop() { return tRunningLoop != nullptr ? *tRunningLoop : mainRunLoop(); }

void NSRunLoop::performBlock(std::function<void()> work) { performAt(Clock::now(), std::move(work)); }

void NSRunLoop::performAfter(Clock::duration delay, std::function<void()> work) {
    performAt(Clock::now() + delay, std::move(work));
}

void NSRunLoop::performAt(Clock::time_point due, std::function<void()> work) {
    {
        std::lock_guard lock(_mutex);
        _items.push({due, _nextSequence++, std::move(work)});
    }
    _changed.notify_all();
}

void NSRunLoop::run() { _runUntil(nullptr, nullptr); }

bool NSRunLoop::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    return _runUntil(&done, &deadline);
}

bool NSRunLoop::_runUntil(const std::function<bool()>* done, const Clock::time_point* deadline) {
    const auto self = std::this_thread::get_id();
    std::thread::id outerRunner;
    {
        std::lock_guard lock(_mutex);
        if (_runner != std::thread::id() && _runner != self) {
            throw std::logic_error("run loop already runs on another thread");
        }
        // Kept so that a nested run hands the loop back to the outer run instead of marking it
        // idle.
        outerRunner = _runner;
        _runner = self;
    }
    NSRunLoop* outerLoop = std::exchange(tRunningLoop, this);
    struct Restore {
        NSRunLoop* loop;
        NSRunLoop* outerLoop;
        std::thread::id outerRunner;
        ~Restore() {
            tRunningLoop = outerLoop;
            std::lock_guard lock(loop->_mutex);
            loop->_runner = outerRunner;
            // Only the outermost run clears the request, so a stop() made inside a nested run ends
            // the outer runs too.
            if (outerRunner == std::thread::id()) {
                loop->_stopRequested = false;
            }
        }
    } restore{this, outerLoop, outerRunner};

    for (;;) {
        if (done != nullptr && (*done)()) {
            return true;
        }
        std::function<void()> work;
        {
            std::unique_lock lock(_mutex);
            for (;;) {
                // Tested before the queue, so items already due stay queued for a later run.
                if (_stopRequested) {
                    return done != nullptr && (*done)();
                }
                const auto now = Clock::now();
                // Also tested before due items; otherwise items that keep posting more could hold
                // runUntil past its deadline.
                if (deadline != nullptr && now >= *deadline) {
                    lock.unlock();
                    return (*done)();
                }
                if (!_items.empty() && _items.top().due <= now) {
                    // The heap's top is const only to protect the order; it is popped at once.
                    work = std::move(const_cast<Item&>(_items.top()).work);
                    _items.pop();
                    break;
                }
                // Sleeps until the earlier of the two times: with the deadline 50 ms away and an
                // item due in 20 ms, it wakes after 20. Each wake-up rechecks everything, as it
                // may be spurious or announce an earlier item.
                auto wakeAt = deadline != nullptr ? *deadline : Clock::time_point::max();
                if (!_items.empty()) {
                    wakeAt = std::min(wakeAt, _items.top().due);
                }
                if (wakeAt == Clock::time_point::max()) {
                    _changed.wait(lock);
                } else {
                    _changed.wait_until(lock, wakeAt);
                }
            }
        }
        work();
    }
}

void NSRunLoop::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopRequested = true;
    }
    _changed.notify_all();
}

void NSRunLoop::discardPending() {
    decltype(_items) dropped;
    {
        std::lock_guard lock(_mutex);
        std::swap(dropped, _items);
        // A pending stop() is dropped as well, or the next run would end without running anything.
        _stopRequested = false;
    }
    // Destroyed outside the lock: a dropped item's captures may post again.
}

bool NSRunLoop::isCurrent() const { return tRunningLoop == this; }
