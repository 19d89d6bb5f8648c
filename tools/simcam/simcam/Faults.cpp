/*
 * Holds one thread in `pass` until another calls `open`. Neither flag is ever cleared, so a gate
 * opened early or once lets later passes through without blocking.
 */
#include "simcam/Faults.h"

namespace simcam {

void Gate::open() {
    {
        std::lock_guard lock(_mutex);
        _open = true;
    }
    _changed.notify_all();
}

void Gate::waitUntilReached() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _reached; });
}

bool Gate::waitUntilReached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _reached; });
}

bool Gate::reached() const {
    std::lock_guard lock(_mutex);
    return _reached;
}

void Gate::pass() {
    std::unique_lock lock(_mutex);
    _reached = true;
    // Wakes `waitUntilReached` callers, which share `_changed` with `pass`.
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
}

} // namespace simcam
