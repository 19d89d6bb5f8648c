#pragma once

#include <algorithm>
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

// While it lives, samples the process's live threads every millisecond and keeps the most seen.
class PeakThreads {
public:
    PeakThreads()
        : _sampler([this] {
              while (!_stop) {
                  _peak = std::max(_peak.load(), liveThreads());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~PeakThreads() { stop(); }
    PeakThreads(const PeakThreads&) = delete;
    PeakThreads& operator=(const PeakThreads&) = delete;

    // Ends the sampling; the most seen is then fixed.
    std::size_t stop() {
        _stop = true;
        if (_sampler.joinable()) _sampler.join();
        return _peak;
    }
    std::size_t peak() const { return _peak; }

private:
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _peak{0};
    std::thread _sampler; // last: it starts once the rest is made
};

} // namespace kavro_test
