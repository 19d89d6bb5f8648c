#pragma once

#include <cstdint>

namespace libkavro {

// For tests and benchmarks: the threads the process started so far as OwnedThreads (each of the library's).
uint64_t threadStartsSoFar() noexcept;

} // namespace libkavro
