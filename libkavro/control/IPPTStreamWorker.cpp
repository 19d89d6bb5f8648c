// The live-view stream worker of the vendor control service, the frames' handling and their metadata.
#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "control/ControlAnswers.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

namespace libkavro {

using control_answers::Prefix;

// One run of the worker.

void IPPTControlServiceImpl::StreamRun::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
    }
    _changed.notify_all();
}

bool IPPTControlServiceImpl::StreamRun::stopped() const {
    std::lock_guard lock(_mutex);
    return _stopped;
}

void IPPTControlServiceImpl::StreamRun::wake() {
    {
        std::lock_guard lock(_mutex);
        _woken = true;
    }
    _changed.notify_all();
}

void IPPTControlServiceImpl::StreamRun::offer(const std::vector<uint8_t>* frame) {
    std::optional<std::vector<uint8_t>> offered;
    if (frame) {
        {
            std::lock_guard lock(_mutex);
            offered = std::move(_spare);
        }
        offered->assign(frame->begin(), frame->end()); // outside the lock: the worker may look meanwhile
    }
    {
        std::lock_guard lock(_mutex);
        _frame = std::move(offered);
    }
    _changed.notify_all();
}

void IPPTControlServiceImpl::StreamRun::giveBack(std::vector<uint8_t> buffer) {
    std::lock_guard lock(_mutex);
    if (buffer.capacity() > _spare.capacity()) _spare = std::move(buffer);
}

std::optional<std::optional<std::vector<uint8_t>>> IPPTControlServiceImpl::StreamRun::take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_frame, std::nullopt);
}

bool IPPTControlServiceImpl::StreamRun::frameWaiting() const {
    std::lock_guard lock(_mutex);
    return _frame.has_value();
}

bool IPPTControlServiceImpl::StreamRun::requestDue(std::chrono::milliseconds period) {
    if (_timing.pause) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < _nextRequest) return false;
    _nextRequest = now + period;
    return true;
}

bool IPPTControlServiceImpl::StreamRun::pause(std::chrono::milliseconds period) {
    if (_timing.pause) {
        _timing.pause(period);
        return !stopped();
    }
    std::unique_lock lock(_mutex);
    _changed.wait_until(lock, _nextRequest, [this] { return _stopped || _frame.has_value(); });
    return !_stopped;
}

bool IPPTControlServiceImpl::StreamRun::park() {
    if (_timing.workerParked) _timing.workerParked();
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _stopped || _woken; });
    _woken = false;
    return !_stopped;
}

// The stream worker.

uint64_t IPPTControlServiceImpl::_disablesAsked() {
    std::lock_guard lock(_streamWorkerMutex);
    return _disables;
}

bool IPPTControlServiceImpl::_startStreamWorker(std::optional<uint64_t> disables) {
    OwnedThread ended; // a worker that left by itself, joined outside the lock
    {
        std::lock_guard lock(_streamWorkerMutex);
        if (_stopped) return false;
        if (disables && *disables != _disables) return false;
        if (_streamWorkerState == 0) return true;
        LogStream::debug(DefaultLogTag) << Prefix << "starting stream worker..";
        ended = std::move(_streamWorkerThread);
        _streamWorkerState = 0;
        _streamRun = std::make_shared<StreamRun>(_timing);
        _streamWorkerThread = OwnedThread("live-view stream worker",
                                          [weak = weak_from_this(), run = _streamRun] { _runStreamWorker(weak, run); });
    }
    ended.release();
    return true;
}

void IPPTControlServiceImpl::stopStreamWorkerLoop() {
    OwnedThread worker;
    {
        std::lock_guard lock(_streamWorkerMutex);
        if (_streamWorkerState == 1) return;
        // Stopped before the line is written: from the line on, no frame that has not begun its delivery is
        // delivered.
        _streamWorkerState = 1;
        LogStream::debug(DefaultLogTag) << Prefix << "stopping stream worker..";
        _streamRun->stop();
        _streamRun.reset();
        worker = std::move(_streamWorkerThread);
    }
    // Frames are delivered on the worker alone, so once it has ended none is being delivered. On the worker itself
    // (its listener stopped it, or its pass let go of the service) it is detached and leaves after the pass.
    worker.release();
}

void IPPTControlServiceImpl::_wakeWorker() {
    std::shared_ptr<StreamRun> run;
    {
        std::lock_guard lock(_streamWorkerMutex);
        run = _streamRun;
    }
    if (run) run->wake();
}

} // namespace libkavro
