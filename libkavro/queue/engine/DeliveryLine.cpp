#include "queue/engine/DeliveryLine.h"

#include "foundation/ServingThread.h"
#include "queue/engine/QCommand.h"

namespace libkavro {

std::shared_ptr<DeliveryLine> DeliveryLine::make() { return std::shared_ptr<DeliveryLine>(new DeliveryLine()); }

void DeliveryLine::add(std::function<void()> job) { addLatest(nullptr, std::move(job)); }

// `job` is let go after the lock, whether refused or replaced: it may hold the last owner of application code.
void DeliveryLine::addLatest(const void* slot, std::function<void()> job) {
    if (!job) return;
    std::lock_guard lock(_mutex);
    if (_closed) return;
    if (slot) {
        for (auto& waiting : _jobs) {
            if (waiting.slot != slot) continue;
            std::swap(waiting.run, job);
            return;
        }
    }
    _jobs.push_back({slot, std::move(job)});
}

void DeliveryLine::close() {
    std::deque<Job> dropped; // let go outside the lock: a job may hold the last owner of anything
    std::lock_guard lock(_mutex);
    _closed = true;
    dropped.swap(_jobs);
}

void DeliveryLine::flush() {
    {
        std::lock_guard lock(_mutex);
        if (_draining || _jobs.empty()) return;
        _draining = true;
    }
    // A listener's line, never the thread kept for the answer of the call whose step flushes it: the line's listener
    // may block on the very lock the caller waiting for that answer holds.
    detail::runOnCompletionThread([self = shared_from_this()] { self->_drain(); }, false);
}

void DeliveryLine::_drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(_mutex);
            if (_jobs.empty()) {
                _draining = false;
                return;
            }
            job = std::move(_jobs.front().run);
            _jobs.pop_front();
        }
        checkApplicationDelivery("a delivery line's job");
        detail::runAndLog(job);
    }
}

} // namespace libkavro
