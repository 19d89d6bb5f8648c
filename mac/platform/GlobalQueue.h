#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// A concurrent queue that runs each item on a thread of its own, at once.
//
// Handlers block for minutes (a capture, a download, a camera transaction waiting for the main run
// loop), and items may wait for one another, so a bounded pool could starve: every item gets its
// own thread. Threads are owned here and joined, never detached; a finished one is joined when
// the next item starts, so the count of idle threads stays small.
//
// Thread-safety: async() may be called from any thread, also from an item. waitUntilIdle() and the
// destructor wait for every item, also those started while they wait; they must not be called
// from an item of the same queue.
class GlobalQueue {
public:
    GlobalQueue() = default;
    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;
    ~GlobalQueue();

    // The process's default-priority queue; never destroyed, since its items may run until the
    // process ends (the program leaves through _exit, not through static destructors).
    static GlobalQueue& defaultQueue();

    // Starts `work` on a new thread.
    void async(std::function<void()> work);
    // Joins every thread, also those of items started by items while it waits.
    void waitUntilIdle();
    // Items started and not yet joined.
    std::size_t threadCount() const;

private:
    struct Worker {
        std::thread thread;
        bool finished = false; // guarded by _mutex
    };

    // Joins the workers that have finished; called without _mutex held.
    void _joinFinished();

    mutable std::mutex _mutex; // guards `_workers` and each worker's `finished`; a leaf lock
    std::list<std::shared_ptr<Worker>> _workers;
};
