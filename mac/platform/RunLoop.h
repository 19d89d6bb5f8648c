#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

// A run loop: work that any thread posts, run one item at a time on the thread that runs the loop.
//
// Guarantees:
// - Work posted with performBlock runs in the order it was posted.
// - Work posted with performAfter runs once its due time on the steady clock has come, not before;
//   items due at the same moment run in the order they were posted. Posted work counts as due at
//   the moment it was posted, so a delayed item that fell due earlier runs first.
// - One item finishes before the next starts; memory written by one is visible to the next.
// - Items still waiting when the loop is destroyed (or discarded) never run.
// - Work may be posted from any thread, also from inside an item; only one thread runs the loop
//   at a time (a second concurrent run throws std::logic_error).
//
// The main run loop is the one `mainRunLoop()` returns; the thread that runs it is the program's
// main thread for as long as it does (tests run it on a test thread).
class NSRunLoop {
public:
    using Clock = std::chrono::steady_clock;

    NSRunLoop() = default;
    NSRunLoop(const NSRunLoop&) = delete;
    NSRunLoop& operator=(const NSRunLoop&) = delete;
    ~NSRunLoop() = default;

    // The process's main run loop; never destroyed, so threads may post to it until the very end.
    static NSRunLoop& mainRunLoop();
    // The loop running on the calling thread, or the main run loop on a thread that runs none.
    static NSRunLoop& currentRunLoop();

    void performBlock(std::function<void()> work);
    void performAfter(Clock::duration delay, std::function<void()> work);
    void performAt(Clock::time_point due, std::function<void()> work);

    // Runs work until stop() is called.
    void run();
    // Runs work until `done()` holds (checked before each item and after it) or `deadline` has
    // passed; returns done(). A stop() request also ends it.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // Makes the current or next run return once the item under way (if any) has finished.
    void stop();

    // Drops every item still waiting; for tests that share the main run loop.
    void discardPending();
    // True when the calling thread is running this loop.
    bool isCurrent() const;

private:
    struct Item {
        Clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> work;
    };
    struct Later {
        bool operator()(const Item& a, const Item& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    bool _runUntil(const std::function<bool()>* done, const Clock::time_point* deadline);

    mutable std::mutex _mutex; // guards every member below; a leaf lock, never held while work runs
    std::condition_variable _changed;
    std::priority_queue<Item, std::vector<Item>, Later> _items;
    std::uint64_t _nextSequence = 0;
    bool _stopRequested = false;
    std::thread::id _runner; // the thread inside run(), default when none
};
