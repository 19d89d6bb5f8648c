#include "simcam/usb/CallbackThread.h"

namespace simcam {

CallbackThread::~CallbackThread() {
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
    }
    _state->changed.notify_all();
    if (!_thread.joinable()) return;
    if (_thread.get_id() == std::this_thread::get_id()) {
        _thread.detach(); // the thread holds the state itself and ends after the running function
    } else {
        _thread.join();
    }
}

void CallbackThread::post(std::function<void()> function) {
    std::call_once(_started, [this] { _thread = std::thread(_run, _state); });
    {
        std::lock_guard lock(_state->mutex);
        _state->queue.push_back(std::move(function));
        ++_state->posted;
    }
    _state->changed.notify_all();
}

void CallbackThread::drain() {
    std::unique_lock lock(_state->mutex);
    const uint64_t target = _state->posted;
    _state->changed.wait(lock, [&] { return _state->done >= target; });
}

void CallbackThread::_run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->queue.empty()) return; // stopping, and nothing left to run
        auto function = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        function();
        function = nullptr; // release what it captured before reporting it done
        lock.lock();
        ++state->done;
        state->changed.notify_all();
    }
}

} // namespace simcam
