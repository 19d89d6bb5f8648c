#pragma once

#include <thread>

#include "platform/GlobalQueue.h"
#include "platform/RunLoop.h"
#include "support/SimulatedBus.h"

namespace kavro_test {

// The main run loop on a test thread for the life of the object.
class MainLoopThread {
public:
    MainLoopThread() : _thread([] { NSRunLoop::mainRunLoop().run(); }) {}
    ~MainLoopThread() { stop(); }
    // Ends the loop after the work it is running; what is still posted is dropped.
    void stop() {
        if (!_thread.joinable()) return;
        NSRunLoop::mainRunLoop().stop();
        _thread.join();
        NSRunLoop::mainRunLoop().discardPending();
    }
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

private:
    std::thread _thread;
};

} // namespace kavro_test
