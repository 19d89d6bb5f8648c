/*
 * Runs marked reads on one worker thread. A mark sets a flag under the mutex; the worker takes all
 * flags at once as a pass and drops the lock around each read. Stopping sets a flag that both
 * waits test.
 */
#include "SettingRefresher.h"

#include <algorithm>

SettingRefresher::SettingRefresher(std::vector<std::function<void()>> reads, const char* threadName)
    : _reads(std::move(reads)),
      _dirty(_reads.size(), false),
      _thread(libkavro::OwnedThread::application, threadName, [this] { _run(); }) {}

SettingRefresher::~SettingRefresher() { stop(); }

void SettingRefresher::mark(std::size_t setting) {
    {
        std::lock_guard lock(_mutex);
        // A flag still set has not been taken by the worker, so the read to come covers this
        // change too.
        if (_stopping || setting >= _dirty.size() || _dirty[setting]) return;
        _dirty[setting] = true;
    }
    _marked.notify_one();
}

void SettingRefresher::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _marked.notify_one();
    _idle.notify_all();
    _thread.release();
}

void SettingRefresher::waitUntilIdle() {
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] {
        // Clear flags alone do not mean idle: a pass clears them before its reads run.
        return _stopping || (!_running && std::find(_dirty.begin(), _dirty.end(), true) == _dirty.end());
    });
}

void SettingRefresher::_run() {
    std::unique_lock lock(_mutex);
    while (true) {
        _running = false;
        _idle.notify_all();
        _marked.wait(lock,
                     [this] { return _stopping || std::find(_dirty.begin(), _dirty.end(), true) != _dirty.end(); });
        if (_stopping) break;
        _running = true;
        // Cleared before its read: a mark during the read asks for one more.
        std::vector<bool> due(_dirty.size(), false);
        due.swap(_dirty);
        // `_stopping` is tested with the lock held again after each read, so a stop during one
        // read skips the rest of the pass.
        for (std::size_t setting = 0; setting < due.size() && !_stopping; ++setting) {
            if (!due[setting]) continue;
            lock.unlock();
            _reads[setting]();
            lock.lock();
        }
    }
    _idle.notify_all();
}
