#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One shutter speed as the host shows it, with the camera's raw exposure-time value for it in each of the two
// series a table can hold; a series without that step has no value.
struct ExposureTime {
    std::string label;
    std::optional<int32_t> firstColumn;
    std::optional<int32_t> secondColumn;
};

// Rows run from the longest exposure to "B"; in each column the values present rise strictly. Built before main
// and never changed, so they may be read from any thread without a lock.
extern const std::vector<ExposureTime> praskoExposureTimes; // cameras outside the EPPN family; first column only
extern const std::vector<ExposureTime> eppnExposureTimes;   // EPPN family: half-stop (first) and third-stop series

// The label for a raw exposure-time value: the first row, in stored order, whose value in the chosen column is at
// or above `value`, so a value between two steps shows as the shorter exposure. "-" when no row qualifies.
std::string lookupExposureValue(bool eppn, int32_t value, bool useFirstColumn);
