#pragma once

#include "connection/Dependencies.h"
#include "foundation/LibraryMutex.h"

#include <mutex>

namespace libkavro {

// The pause between a connection worker's passes, `Timing::keepAlivePass` long, which `end` cuts short from any
// thread. Shared by the worker and its thread, which may outlive the worker once detached and so cannot wait on a
// member of it.
class PassPause {
public:
    // One pass of the timing's pause (an injected pause runs whole), or of a wait `end` cuts short: false once `end`
    // has been called.
    bool wait(const Timing& timing) {
        if (timing.pause) {
            if (ended()) return false;
            timing.pause(timing.keepAlivePass);
            return !ended();
        }
        std::unique_lock lock(_mutex);
        return !_ended.wait_for(lock, timing.keepAlivePass, [this] { return _over; });
    }
    void end() {
        {
            std::lock_guard lock(_mutex);
            _over = true;
        }
        _ended.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(_mutex);
        return _over;
    }

private:
    mutable LibraryMutex _mutex; // guards `_over`; a leaf lock, held only to set or wait for it
    LibraryCondition _ended;
    bool _over = false;
};

} // namespace libkavro
