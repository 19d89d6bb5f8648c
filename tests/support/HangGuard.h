#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace kavro_test {

// Waits for `call` (a future of std::async) up to `limit`. A call that never returns cannot be joined or
// abandoned, and would hold the test program until the runner's time-out: the program ends here, saying which
// call hung, so a hang is a failure of this test.
// Ends the program saying that `what` did not return within `limit`: what hangs cannot be joined or abandoned.
[[noreturn]] inline void endAsHung(const std::string& what, std::chrono::milliseconds limit) {
    std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

template <typename T>
T returnedWithin(std::future<T>& call, std::chrono::milliseconds limit, const char* what) {
    if (call.wait_for(limit) != std::future_status::ready) endAsHung(what, limit);
    return call.get();
}

} // namespace kavro_test
