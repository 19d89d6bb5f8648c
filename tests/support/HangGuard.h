#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace kavro_test {

// Waits for `call` (a future of std::async) up to `limit`. A call that never returns cannot be joined or
// abandoned, and would hold the test program until the runner's time-out: the program ends here, saying which
// call hung, so a hang is a failure of this test.
template <typename T>
T returnedWithin(std::future<T>& call, std::chrono::milliseconds limit, const char* what) {
    if (call.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    return call.get();
}

} // namespace kavro_test
