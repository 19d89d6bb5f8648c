#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// A concurrent queue over a bounded pool of worker threads, as the platform's global queues are.
//
// Guarantees:
// - Items start in the order they were submitted; at most `workerLimit` run at the same time, the rest wait.
// - A worker is started when an item finds none idle, up to the limit; idle workers stay for the next item until
//   waitUntilIdle() or the destructor ends them. Workers are owned here and joined, never detached.
// - A thread the system refuses to start ends nothing: the item waits for a worker that runs, or for the next
//   submission to try again (waitUntilIdle() runs it on its own thread when no worker can be had at all).
// Handlers block for minutes (a capture, a download, a camera transaction waiting for the main run loop), so a
// burst waits here instead of costing a thread each; as on the platform, items that wait for other items of the
// same queue starve once `workerLimit` of them wait, and the shell's items wait only for the camera and the main
// run loop.
//
// Thread-safety: async() may be called from any thread, also from an item. waitUntilIdle() and the destructor wait
// for every item, also those submitted while they wait; they must not be called from an item of the same queue.
class GlobalQueue {
public:
    // Starts a thread that runs `body`; throws std::system_error when the system refuses one.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // The platform's pool for its global queues holds 64 worker threads.
    static constexpr std::size_t DefaultWorkerLimit = 64;

    explicit GlobalQueue(std::size_t workerLimit = DefaultWorkerLimit, ThreadStarter starter = {});
    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;
    ~GlobalQueue();

    // The process's default-priority queue; never destroyed, since its items may run until the
    // process ends (the program leaves through _exit, not through static destructors).
    static GlobalQueue& defaultQueue();

    // Queues `work` to run on a worker.
    void async(std::function<void()> work);
    // Waits until every item has run, also those submitted meanwhile, and joins every worker.
    void waitUntilIdle();
    // Workers alive.
    std::size_t threadCount() const;

private:
    // Starts one worker unless the pool is full or enough are idle; false when the system refused it.
    bool _startWorkerIfNeeded(std::unique_lock<std::mutex>& lock);
    void _work();

    const std::size_t _workerLimit;
    const ThreadStarter _starter;

    mutable std::mutex _mutex; // guards every member below; a leaf lock, never held while an item runs or a join
    std::condition_variable _itemQueued; // to idle workers: an item, or the end of idle workers
    std::condition_variable _quiet;      // to waitUntilIdle(): nothing queued, nothing running
    std::deque<std::function<void()>> _items;
    std::size_t _workers = 0;        // alive or being started
    std::size_t _idle = 0;           // alive and waiting for an item
    std::size_t _running = 0;        // items running now
    bool _retiring = false;          // idle workers end instead of waiting
    std::list<std::thread> _threads; // joined by waitUntilIdle()
};
