/*
 * Keeps one postponed task in a slot and lets a single background thread decide its fate. Parking
 * fills the slot and wakes the thread, which pauses for one poll interval, then looks again under
 * the lock and leaves the task parked, resumes it or removes it. A resumed task that parks again
 * with the same wait record keeps its first park time, so polling doesn't extend the limit.
 */
#include "control/IPPTStreamWait.h"

#include "control/ControlAnswers.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"

#include <utility>

namespace libkavro {

using control_answers::Prefix;

IPPTStreamWait::IPPTStreamWait(std::weak_ptr<QueueServiceImpl> queue, bool usb, const Clock& clock, const Pause& pause)
    : _queueService(std::move(queue)), _usb(usb), _clock(clock), _injectedPause(pause) {}

IPPTStreamWait::~IPPTStreamWait() { close(); }

void IPPTStreamWait::close() {
    OwnedThread waitThread;
    {
        std::lock_guard lock(_pendingMutex);
        _closing = true;
        // Moved out under the lock but joined after it, because the loop needs this mutex to see
        // the closing flag and return.
        waitThread = std::move(_streamWaitThread);
    }
    wake();
    waitThread.release();
}

std::chrono::steady_clock::time_point IPPTStreamWait::_now() const {
    return _clock ? _clock() : std::chrono::steady_clock::now();
}

void IPPTStreamWait::finished(const std::shared_ptr<Enable>& enable) {
    std::lock_guard lock(_pendingMutex);
    // An enable that finishes after a later park replaced it must not clear the newer wait.
    if (_pendingWait == enable) _pendingWait.reset();
}

void IPPTStreamWait::wake() {
    { std::lock_guard lock(_wakeMutex); }
    _wake.notify_all();
}

void IPPTStreamWait::_pause(std::chrono::milliseconds period, const std::function<bool()>& done) {
    if (_injectedPause) {
        _injectedPause(period);
        return;
    }
    std::unique_lock lock(_wakeMutex);
    _wake.wait_for(lock, period, done);
}

void IPPTStreamWait::park(PostponedQTask handle, const std::shared_ptr<Enable>& wait) {
    {
        std::lock_guard lock(_pendingMutex);
        if (_closing) return; // the handle goes: the task finishes CANCELLED
        if (!wait->firstPark) wait->firstPark = _now();
        _pendingStreamTask = std::move(handle);
        _pendingWait = wait;
        if (!_streamWaitThread.owned()) {
            _streamWaitThread = OwnedThread("live-view stream wait", [this] { _loop(); });
        }
    }
    wake();
}

// The stream wait's thread: ends a parked enable after its limit and, on USB, asks the camera again every poll.
// It lives until the wait closes and sleeps on the condition while nothing is parked.
void IPPTStreamWait::_loop() {
    while (true) {
        {
            std::unique_lock lock(_wakeMutex);
            _wake.wait(lock, [this] {
                std::lock_guard pendingLock(_pendingMutex);
                return _closing || _pendingStreamTask.has_value();
            });
        }
        // A close or cancel cuts this pause short, but an injected pause ignores the condition, so
        // everything is checked again below.
        _pause(PollInterval, [this] {
            std::lock_guard lock(_pendingMutex);
            return _closing || (_pendingWait && _pendingWait->cancelled);
        });
        std::optional<PostponedQTask> handle;
        bool expired = false;
        bool cancelled = false;
        {
            std::lock_guard lock(_pendingMutex);
            if (_closing) return;
            if (!_pendingStreamTask || !_pendingWait) continue;
            cancelled = _pendingWait->cancelled;
            // With a first park at 0 ms, a look at 4990 ms goes on waiting and one at 5240 ms
            // expires.
            expired = !cancelled && _now() - *_pendingWait->firstPark >= Limit;
            if (!expired && !cancelled && !_usb) continue;
            if (expired) _pendingWait->timedOut = true;
            handle = std::exchange(_pendingStreamTask, std::nullopt);
        }
        const auto queue = _queueService.lock();
        if (!queue) continue;
        if (expired) {
            LogStream::error(DefaultLogTag) << Prefix << "the camera offered no live-view stream in time";
            queue->getQHandler()->removeTask(*handle);
        } else if (cancelled) {
            queue->getQHandler()->removeTask(*handle); // already marked: it finishes CANCELLED
        } else {
            queue->getQHandler()->resumeTask(*handle);
        }
    }
}

std::optional<PostponedQTask> IPPTStreamWait::take() {
    std::lock_guard lock(_pendingMutex);
    // A plain move would leave the optional engaged, and the loop would still see a parked task.
    return std::exchange(_pendingStreamTask, std::nullopt);
}

void IPPTStreamWait::resume(const PostponedQTask& handle) {
    if (const auto queue = _queueService.lock()) queue->getQHandler()->resumeTask(handle);
}

} // namespace libkavro
