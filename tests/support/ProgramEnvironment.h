#pragma once

#include <cstdlib>
#include <string>
#include <utility>

namespace kavro_test {

// The ThreadSanitizer options a program under test runs with: the test's own, without thread-leak reports. The
// programs keep their process-wide objects, and the threads those own, until the process ends, as the platforms'
// processes do: a thread that finished without a join at that point is no fault of theirs. Every other report stands.
inline std::pair<std::string, std::string> programThreadSanitizerOptions() {
    const char* inherited = std::getenv("TSAN_OPTIONS");
    return {"TSAN_OPTIONS", std::string(inherited == nullptr ? "" : inherited) + ":report_thread_leaks=0"};
}

} // namespace kavro_test
