/*
 * Passes batches of received pieces to a writer thread through one slot, `_batch`. The receiving
 * thread fills it and sets `_pending`; the worker writes it unlocked and clears the flag. Both
 * wait on `_changed`, and a worker's exception stays in `_error` for the receiving thread.
 */
#include "queue/ptp/BackgroundFileWrite.h"

#include <mutex>
#include <utility>

namespace libkavro {

BackgroundFileWrite::BackgroundFileWrite(ResponseFileWriter& writer)
    : _writer(writer), _thread("PTP/IP file writer", [this] { _run(); }) {}

BackgroundFileWrite::~BackgroundFileWrite() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    _thread.release(); // after the batch in hand
}

void BackgroundFileWrite::start(Pieces& pieces) {
    _waitIdle();
    _writer.reportProgress();
    {
        std::lock_guard lock(_mutex);
        std::swap(_batch, pieces);
        _pending = true;
    }
    _changed.notify_all();
    pieces.clear();
}

void BackgroundFileWrite::finish() {
    _waitIdle();
    _writer.reportProgress();
}

void BackgroundFileWrite::_waitIdle() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_pending; });
    // Taking the error out clears it, so one failure is thrown once.
    if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
}

void BackgroundFileWrite::_run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return _pending || _stopping; });
        // Testing `_pending` rather than `_stopping` lets a batch already handed over be written
        // before the thread ends.
        if (!_pending) return;
        lock.unlock();
        std::exception_ptr error;
        try {
            _writer.writePieces(_batch);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        _error = error;
        _pending = false;
        _changed.notify_all();
    }
}

} // namespace libkavro
