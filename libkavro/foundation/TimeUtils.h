#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace libkavro {

// Seconds and microseconds of `duration`, truncated toward zero.
timeval timevalFromChrono(std::chrono::microseconds duration);

// Megabytes (10^6 bytes) per second since `_start`: bytes per whole elapsed microsecond; 0.0 within
// the first microsecond or for no bytes.
double calculateDownloadSpeed(std::chrono::steady_clock::time_point start, uint64_t bytes);
// Logs the speed at DEBUG as "<integral|partial> download completed @ <speed> MB/s".
void logDownloadSpeed(std::chrono::steady_clock::time_point start, uint64_t bytes, bool integral);

// A stopwatch on the steady clock, started when constructed.
class DurationTimer {
public:
    DurationTimer() : _start(std::chrono::steady_clock::now()) {}
    // Seconds since construction; may be called again and measures from the same start.
    double stop() const;

private:
    const std::chrono::steady_clock::time_point _start;
};

} // namespace libkavro
