#include "control/IPPTStreamWorker.h"

#include "control/ControlAnswers.h"
#include "foundation/Logging.h"

namespace libkavro {

using control_answers::Prefix;

// One run of the worker.

void IPPTStreamRun::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
    }
    _changed.notify_all();
}

bool IPPTStreamRun::stopped() const {
    std::lock_guard lock(_mutex);
    return _stopped;
}

void IPPTStreamRun::wake() {
    {
        std::lock_guard lock(_mutex);
        _woken = true;
    }
    _changed.notify_all();
}

void IPPTStreamRun::offer(const std::vector<uint8_t>* frame) {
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

void IPPTStreamRun::giveBack(std::vector<uint8_t> buffer) {
    std::lock_guard lock(_mutex);
    if (buffer.capacity() > _spare.capacity()) _spare = std::move(buffer);
}

std::optional<std::optional<std::vector<uint8_t>>> IPPTStreamRun::take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_frame, std::nullopt);
}

bool IPPTStreamRun::frameWaiting() const {
    std::lock_guard lock(_mutex);
    return _frame.has_value();
}

bool IPPTStreamRun::requestDue(std::chrono::milliseconds period) {
    if (_timing.pause) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < _nextRequest) return false;
    _nextRequest = now + period;
    return true;
}

bool IPPTStreamRun::pause(std::chrono::milliseconds period) {
    if (_timing.pause) {
        _timing.pause(period);
        return !stopped();
    }
    std::unique_lock lock(_mutex);
    _changed.wait_until(lock, _nextRequest, [this] { return _stopped || _frame.has_value(); });
    return !_stopped;
}

bool IPPTStreamRun::park() {
    if (_timing.workerParked) _timing.workerParked();
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _stopped || _woken; });
    _woken = false;
    return !_stopped;
}

// The worker's start and stop.

bool IPPTStreamWorker::start(std::optional<uint64_t> disables, const Body& body) {
    OwnedThread ended; // a worker that left by itself, joined outside the lock
    {
        std::lock_guard lock(_mutex);
        if (_closed) return false;
        if (disables && *disables != _disables) return false;
        if (_state == 0) return true;
        LogStream::debug(DefaultLogTag) << Prefix << "starting stream worker..";
        ended = std::move(_thread);
        _state = 0;
        _run = std::make_shared<IPPTStreamRun>(_timing);
        _thread = OwnedThread("live-view stream worker", [body, run = _run] { body(run); });
    }
    ended.release();
    return true;
}

void IPPTStreamWorker::stop() {
    OwnedThread worker;
    {
        std::lock_guard lock(_mutex);
        if (_state == 1) return;
        // Stopped before the line is written: from the line on, no frame that has not begun its delivery is
        // delivered.
        _state = 1;
        LogStream::debug(DefaultLogTag) << Prefix << "stopping stream worker..";
        _run->stop();
        _run.reset();
        worker = std::move(_thread);
    }
    // Frames are delivered on the worker alone, so once it has ended none is being delivered. On the worker itself
    // (its listener stopped it, or its pass let go of the service) it is detached and leaves after the pass.
    worker.release();
}

void IPPTStreamWorker::close() {
    std::lock_guard lock(_mutex);
    _closed = true;
}

bool IPPTStreamWorker::closed() {
    std::lock_guard lock(_mutex);
    return _closed;
}

void IPPTStreamWorker::countDisable() {
    std::lock_guard lock(_mutex);
    ++_disables;
}

uint64_t IPPTStreamWorker::disablesAsked() {
    std::lock_guard lock(_mutex);
    return _disables;
}

void IPPTStreamWorker::wake() {
    std::shared_ptr<IPPTStreamRun> run;
    {
        std::lock_guard lock(_mutex);
        run = _run;
    }
    if (run) run->wake();
}

} // namespace libkavro
