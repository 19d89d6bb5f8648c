#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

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

// While it lives, samples the process's live threads every millisecond and keeps the most seen: for answers that must
// stay cheap, where counting at each answer would slow them and so change how many threads serve them.
class SampledPeakThreads {
public:
    SampledPeakThreads()
        : _sampler([this] {
              while (!_stop) {
                  _peak.sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~SampledPeakThreads() { stop(); }
    SampledPeakThreads(const SampledPeakThreads&) = delete;
    SampledPeakThreads& operator=(const SampledPeakThreads&) = delete;

    // Ends the sampling; the most seen is then fixed.
    std::size_t stop() {
        _stop = true;
        if (_sampler.joinable()) _sampler.join();
        return _peak.peak();
    }

private:
    std::atomic<bool> _stop{false};
    PeakThreads _peak;
    std::thread _sampler; // last: it starts once the rest is made
};

} // namespace kavro_test
