#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/InfoServiceImpl.h"
#include "control/ControlAnswers.h"
#include "foundation/IPPTStreamType.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace libkavro {

using control_answers::failedResult;
using control_answers::Prefix;
using control_answers::succeeded;

void IPPTControlServiceImpl::_wakeAll() {
    { std::lock_guard lock(_wakeMutex); }
    _wake.notify_all();
}

void IPPTControlServiceImpl::_pause(std::chrono::milliseconds period, const std::function<bool()>& done) {
    if (_timing.pause) {
        _timing.pause(period);
        return;
    }
    std::unique_lock lock(_wakeMutex);
    _wake.wait_for(lock, period, done);
}

void IPPTControlServiceImpl::_parked(PostponedQTask handle, const std::shared_ptr<StreamWait>& wait) {
    {
        std::lock_guard lock(_pendingMutex);
        if (_closing) return; // the handle goes: the task finishes CANCELLED
        if (!wait->firstPark) wait->firstPark = _now();
        _pendingStreamTask = std::move(handle);
        _pendingWait = wait;
        if (!_streamWaitThread.owned()) {
            _streamWaitThread = OwnedThread("live-view stream wait", [this] { _streamWaitLoop(); });
        }
    }
    _wakeAll();
}

// The stream wait's thread: ends a parked enable after its limit and, on USB, asks the camera again every poll.
// It lives until the service stops and sleeps on the condition while nothing is parked.
void IPPTControlServiceImpl::_streamWaitLoop() {
    while (true) {
        {
            std::unique_lock lock(_wakeMutex);
            _wake.wait(lock, [this] {
                std::lock_guard pendingLock(_pendingMutex);
                return _closing || _pendingStreamTask.has_value();
            });
        }
        _pause(StreamPollInterval, [this] {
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
            expired = !cancelled && _now() - *_pendingWait->firstPark >= StreamWaitLimit;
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

std::optional<PostponedQTask> IPPTControlServiceImpl::_takePendingTask() {
    std::lock_guard lock(_pendingMutex);
    return std::exchange(_pendingStreamTask, std::nullopt);
}

void IPPTControlServiceImpl::_resume(const PostponedQTask& handle) {
    if (const auto queue = _queueService.lock()) queue->getQHandler()->resumeTask(handle);
}

} // namespace libkavro
