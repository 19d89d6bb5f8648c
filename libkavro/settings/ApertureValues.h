#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/Enums.h"
#include "foundation/SettingValue.h"

namespace libkavro {

// The raw aperture values (a signed camera unit) from avMin to avMax, both inclusive, that stand for one f-number.
struct ApexToFnumber {
    int16_t avMin;
    int16_t avMax;
    SettingValue value;
};

// Range tables in ascending f-number order; each range starts one above the previous one's end, so together they
// cover one unbroken span of raw values. Built before main and never changed: readable from any thread.
extern const std::vector<ApexToFnumber> avToFnumberV1; // every tenth from f/1.0 to f/9.9, whole f/10 to f/32
extern const std::vector<ApexToFnumber> avToFnumberV2; // KAVRO_TALVENIK, KAVRO_TOMBUR and the nubrex family

// The f-number a raw aperture value of the model stands for; no value outside the model's table.
std::optional<SettingValue> lookupSettingValueFromApertureValue(CameraModel model, int64_t rawValue);

// The highest raw value of `value` in the model's table; logs a warning and gives no value when the table lacks it.
std::optional<int32_t> lookupApertureValue(CameraModel model, SettingValue value);

} // namespace libkavro
