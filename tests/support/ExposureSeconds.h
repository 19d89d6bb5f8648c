#pragma once

#include <optional>
#include <string_view>

namespace testsupport {

// The length in seconds that an exposure-time enumerator name stands for ("EXPOSURE_TIME_1_DIV_125",
// "EXPOSURE_TIME_8_DIV_5", "EXPOSURE_TIME_30", "EXPOSURE_TIME_4M" or "..._4m"); no value for any other text.
std::optional<double> exposureSecondsOfName(std::string_view name);

// The same for a shutter-speed label as the host shows it ("1/125", "0.8s", "2s", "4m"); no value for "B" or
// any other text.
std::optional<double> exposureSecondsOfLabel(std::string_view label);

} // namespace testsupport
