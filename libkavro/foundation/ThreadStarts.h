#pragma once

#include <cstdint>

namespace libkavro {

// For tests and benchmarks: the threads the process started so far as OwnedThreads (each of the library's).
uint64_t threadStartsSoFar() noexcept;
// For tests: the OwnedThreads whose bodies run now, and the most that ran at once since the last reset, which starts
// the count again from those running then.
uint64_t ownedThreadsRunning() noexcept;
uint64_t ownedThreadsPeak() noexcept;
void resetOwnedThreadsPeak() noexcept;

} // namespace libkavro
