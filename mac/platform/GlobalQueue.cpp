#include "platform/GlobalQueue.h"

#include <exception>
#include <utility>

GlobalQueue::GlobalQueue(std::size_t workerLimit, ThreadStarter starter)
    : _workerLimit(workerLimit > 0 ? workerLimit : 1), _starter(std::move(starter)) {}

GlobalQueue::~GlobalQueue() { waitUntilIdle(); }

GlobalQueue& GlobalQueue::defaultQueue() {
    static auto* queue = new GlobalQueue;
    return *queue;
}

void GlobalQueue::async(std::function<void()> work) {
    std::unique_lock lock(_mutex);
    _items.push_back(std::move(work));
    _itemQueued.notify_one();
    _startWorkerIfNeeded(lock);
}

bool GlobalQueue::_startWorkerIfNeeded(std::unique_lock<std::mutex>& lock) {
    if (_items.size() <= _idle || _workers >= _workerLimit) return true;
    ++_workers; // counted before the start, so that a concurrent submission does not start one more for it
    lock.unlock();
    std::thread thread;
    try {
        thread = _starter ? _starter([this] { _work(); }) : std::thread([this] { _work(); });
    } catch (const std::exception&) { // std::system_error, or no memory for the thread's state
        // The system has no thread to give now: the item waits for a worker or the next submission's try.
    }
    lock.lock();
    if (!thread.joinable()) {
        --_workers;
        _quiet.notify_all(); // waitUntilIdle() may be waiting for this start
        return false;
    }
    _threads.push_back(std::move(thread));
    return true;
}

void GlobalQueue::_work() {
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _itemQueued.wait(lock, [this] { return !_items.empty() || _retiring; });
        --_idle;
        if (_items.empty()) break;
        auto item = std::move(_items.front());
        _items.pop_front();
        ++_running;
        lock.unlock();
        item();
        item = nullptr; // its captures are released on this thread, before the owner may join
        lock.lock();
        --_running;
        if (_items.empty() && _running == 0) _quiet.notify_all();
    }
    --_workers;
    _quiet.notify_all();
}

void GlobalQueue::waitUntilIdle() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _quiet.wait(lock, [this] { return (_items.empty() || _workers == 0) && _running == 0; });
        while (!_items.empty() && _workers == 0 && !_startWorkerIfNeeded(lock)) {
            // No thread to be had at all: the waiting thread runs what is queued.
            auto item = std::move(_items.front());
            _items.pop_front();
            ++_running;
            lock.unlock();
            item();
            item = nullptr;
            lock.lock();
            --_running;
        }
        if (!_items.empty() || _running > 0) continue;
        _retiring = true;
        _itemQueued.notify_all();
        auto threads = std::exchange(_threads, {});
        lock.unlock();
        for (auto& thread : threads) thread.join();
        lock.lock();
        if (_items.empty() && _running == 0 && _workers == 0 && _threads.empty()) break;
    }
    _retiring = false;
}

std::size_t GlobalQueue::threadCount() const {
    std::lock_guard lock(_mutex);
    return _workers;
}
