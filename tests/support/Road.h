#pragma once

#include <ostream>

namespace kavro_test {

// The two ways a connection reaches a simulated camera.
enum class Road {
    USB,
    NETWORK
};

inline std::ostream& operator<<(std::ostream& out, Road road) { return out << (road == Road::USB ? "USB" : "network"); }

} // namespace kavro_test
