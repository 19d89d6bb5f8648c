#include "connection/AsyncTaskQueue.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ServingThread.h"

namespace libkavro {

AsyncTaskQueue::AsyncTaskQueue() : _worker("listener queue worker", [shared = _shared] { _work(shared); }) {}

AsyncTaskQueue::~AsyncTaskQueue() {
    if (_shared->running.exchange(false)) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(_shared->mutex);
            dropped.swap(_shared->tasks);
        }
        _shared->wake.notify_all();
        // `dropped` is destroyed here, outside the lock: a dropped callable may own objects whose destructors
        // enqueue again.
    }
    _worker.release();
}

void AsyncTaskQueue::_push(std::function<void()> task) {
    {
        std::lock_guard lock(_shared->mutex);
        _shared->tasks.push_back(std::move(task));
    }
    _shared->wake.notify_one();
}

void AsyncTaskQueue::_work(std::shared_ptr<Shared> shared) {
    while (shared->running) {
        std::function<void()> task;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return !shared->running || !shared->tasks.empty(); });
            if (!shared->running) break;
            task = std::move(shared->tasks.front());
            shared->tasks.pop_front();
        }
        checkApplicationDelivery("a listener delivery");
        try {
            task();
        } catch (...) {
            // Tasks made by `enqueue` keep their exceptions; anything else must not end the process.
            LogStream::error(DefaultLogTag) << "AsyncTaskQueue: a task threw out of the worker";
        }
        // The task (and what it captured) is released here, on the worker, before the next one starts.
    }
}

} // namespace libkavro
