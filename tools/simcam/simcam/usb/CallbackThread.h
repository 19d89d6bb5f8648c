#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace simcam {

// One thread that runs posted functions one at a time, in the order posted: the thread on which a simulated
// transport delivers its callbacks. A function may post further functions and may block (a callback that runs
// a whole transaction); it must not throw.
//
// The thread starts with the first posted function, so a transport that never calls back runs no thread.
// Destruction runs what is still queued, then joins; when the last owner lets go on the thread itself, the
// thread is detached and ends after the functions still queued.
class CallbackThread {
public:
    CallbackThread() = default;
    ~CallbackThread();

    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    void post(std::function<void()> function);
    // Waits until every function posted before the call has run. Not to be called on the thread itself.
    void drain();

private:
    struct State {
        std::mutex mutex; // guards everything below
        std::condition_variable changed;
        std::deque<std::function<void()>> queue;
        uint64_t posted = 0;
        uint64_t done = 0;
        bool stopping = false;
    };

    static void _run(std::shared_ptr<State> state);

    std::shared_ptr<State> _state = std::make_shared<State>();
    std::once_flag _started;
    std::thread _thread; // written once, under `_started`
};

} // namespace simcam
