#include "platform/GlobalQueue.h"

#include <vector>

GlobalQueue::~GlobalQueue() { waitUntilIdle(); }

GlobalQueue& GlobalQueue::defaultQueue() {
    static auto* queue = new GlobalQueue;
    return *queue;
}

void GlobalQueue::async(std::function<void()> work) {
    _joinFinished();
    auto worker = std::make_shared<Worker>();
    std::lock_guard lock(_mutex);
    // Started under the lock, so the thread's first look at `finished` finds the worker listed.
    worker->thread = std::thread([this, worker = worker.get(), work = std::move(work)]() mutable {
        work();
        work = nullptr; // its captures are released on this thread, before the owner may join
        std::lock_guard lock(_mutex);
        worker->finished = true;
    });
    _workers.push_back(std::move(worker));
}

void GlobalQueue::waitUntilIdle() {
    for (;;) {
        std::list<std::shared_ptr<Worker>> taken;
        {
            std::lock_guard lock(_mutex);
            taken.swap(_workers);
        }
        if (taken.empty()) {
            return;
        }
        for (auto& worker : taken) {
            worker->thread.join();
        }
    }
}

void GlobalQueue::_joinFinished() {
    std::vector<std::shared_ptr<Worker>> done;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _workers.begin(); it != _workers.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = _workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : done) {
        worker->thread.join();
    }
}

std::size_t GlobalQueue::threadCount() const {
    std::lock_guard lock(_mutex);
    return _workers.size();
}
