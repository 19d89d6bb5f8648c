/*
 * Converts durations for system calls and measures elapsed time and transfer speed. The
 * measurements use the steady clock, so setting the system time does not disturb them.
 */
#include "foundation/TimeUtils.h"

#include "foundation/Logging.h"

#include <fmt/format.h>

namespace libkavro {

timeval timevalFromChrono(std::chrono::microseconds duration) {
    const auto micros = duration.count();
    timeval result{};
    result.tv_sec = static_cast<time_t>(micros / 1'000'000);
    // The remainder holds what whole seconds leave: 1,500,000 microseconds give 1 and 500,000.
    result.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return result;
}

double calculateDownloadSpeed(std::chrono::steady_clock::time_point start, uint64_t bytes) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() == 0 || bytes == 0) return 0.0;
    // Bytes per microsecond equal megabytes per second: 50,000,000 bytes in 2,000,000 microseconds
    // give 25.0. The check above also prevents division by zero.
    return static_cast<double>(bytes) / static_cast<double>(elapsed.count());
}

void logDownloadSpeed(std::chrono::steady_clock::time_point start, uint64_t bytes, bool integral) {
    logMessage(LogLevel::DEBUG,
               fmt::format("{} download completed @ {:.2f} MB/s", integral ? "integral" : "partial",
                           calculateDownloadSpeed(start, bytes)),
               DefaultLogTag);
}

// Nothing is stopped: each call reads the clock anew and leaves `_start` alone.
double DurationTimer::stop() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - _start);
    return static_cast<double>(elapsed.count()) / 1e9;
}

} // namespace libkavro
