#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/SettingValue.h"

namespace libkavro {

// One exposure time: its setting value and the raw value of the camera's vendor exposure-time property.
struct ExposureTime {
    SettingValue value;
    int32_t propValue;
};

// The exposure times each camera family speaks, in ascending propValue order (longest exposure first), with no
// propValue and no value twice. Built before main and never changed: readable from any thread without a lock.
extern const std::vector<ExposureTime> orvan5ExposureTimes; // KAVRO_ZEMPO, KAVRO_TEVU, KAVRO_FESK
extern const std::vector<ExposureTime> nubrexExposureTimes; // KAVRO_NUBREX, KAVRO_GORVANTE, KAVRO_MULDEX
extern const std::vector<ExposureTime> ptpExposureTimes;    // every other model: 256 per stop, 0 at one second

const std::vector<ExposureTime>& getTableForCamera(CameraModel model);

// The first row whose propValue is at or above `propValue`: a value between two rows maps to the shorter
// exposure, one below the table to its longest. UNKNOWN (no value) above the table.
SettingValue lookupExposureValueOneDirection(const std::vector<ExposureTime>& table, int32_t propValue);

// The row nearest to `propValue`; of two equally near rows the earlier (longer exposure). UNKNOWN for an empty
// table.
SettingValue lookupExposureValueBothDirections(const std::vector<ExposureTime>& table, int32_t propValue);

// The model families with tables of their own round towards the shorter exposure; every other model to the
// nearest step.
SettingValue lookupExposureValue(CameraModel model, int32_t propValue);

// The raw value of `value` in the model's table; 0 when the table has no such row.
int32_t getExposureValuePropValue(CameraModel model, SettingValue value);

// The model's exposure times with upper >= propValue >= lower (an absent bound does not limit), from the shortest
// exposure to the longest, each named by its enumerator name.
std::vector<SettingValueInfo> generateExposureValueEnum(CameraModel model, std::optional<int32_t> upper,
                                                        std::optional<int32_t> lower);

} // namespace libkavro
