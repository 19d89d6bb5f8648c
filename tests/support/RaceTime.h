#pragma once

#include <chrono>
#include <cstdlib>

namespace kavro_test {

// How long a race row keeps racing. CI runs each row briefly; `KAVRO_RACE_SECONDS` (a decimal number of
// seconds) runs them longer by hand, where a rare interleaving needs more tries to show.
inline std::chrono::milliseconds raceTime(std::chrono::milliseconds ciDefault = std::chrono::milliseconds(1500)) {
    const char* text = std::getenv("KAVRO_RACE_SECONDS");
    if (text == nullptr || *text == '\0') {
        return ciDefault;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || !(seconds > 0) || seconds > 24 * 3600) {
        return ciDefault;
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

} // namespace kavro_test
