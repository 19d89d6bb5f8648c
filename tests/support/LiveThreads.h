#pragma once

#include "foundation/ThreadStarts.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace kavro_test {

// The threads the process has now, as the kernel lists them.
inline std::size_t liveThreads() {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// The most live threads seen at the moments `sample` was called: from the answers of the code under test, so that
// the count is taken while its threads serve them, with no sampler of its own polling beside them.
class PeakThreads {
public:
    void sample() {
        const std::size_t now = liveThreads();
        std::size_t seen = _peak.load();
        while (now > seen && !_peak.compare_exchange_weak(seen, now)) {
        }
    }
    std::size_t peak() const { return _peak; }

private:
    std::atomic<std::size_t> _peak{0};
};

// The most OwnedThreads (every thread of the library) that ran at once from its making until `stop`, as the threads
// count themselves: exact, and cheap enough not to change how many threads serve the answers it watches.
class OwnedThreadsPeak {
public:
    OwnedThreadsPeak() { libkavro::resetOwnedThreadsPeak(); }

    // The most that ran at once; the threads running when it was made count too.
    std::size_t stop() const { return static_cast<std::size_t>(libkavro::ownedThreadsPeak()); }
};

} // namespace kavro_test
