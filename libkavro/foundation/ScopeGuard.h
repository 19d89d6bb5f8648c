#pragma once

#include <functional>
#include <utility>

namespace zun {

// Runs a clean-up function once when the guard ends, however its scope is left, unless the guard
// was released first.
//
// - Movable, not copyable: after a move only the new guard runs the function.
// - Held through a shared pointer, the function runs when the last holder lets go, on that
//   holder's thread.
// - The destructor lets no exception pass: a clean-up function that throws ends the program.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> cleanup) : _cleanup(std::move(cleanup)) {}

    ScopeGuard(ScopeGuard&& other) noexcept : _cleanup(std::exchange(other._cleanup, nullptr)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard() {
        if (_cleanup) {
            _cleanup();
        }
    }

    // Drops the function at once; nothing runs when the guard ends.
    void release() { _cleanup = nullptr; }

private:
    std::function<void()> _cleanup;
};

} // namespace zun
