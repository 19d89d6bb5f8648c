#pragma once

#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/CameraRecords.h"
#include "foundation/SettingValue.h"

namespace libkavro {

// The f-numbers of each aperture increment, f/1.0 to f/32. The setting service picks the ippt set of the camera's
// current increment; the eppn sets differ only in the f-numbers those cameras show between two stops. Built before
// main and never changed: readable from any thread without a lock.
struct ApertureSteps {
    static const std::unordered_set<SettingValue> ipptFullSteps;
    static const std::unordered_set<SettingValue> ipptHalfSteps;
    static const std::unordered_set<SettingValue> ipptThirdSteps;
    static const std::unordered_set<SettingValue> eppnHalfSteps;
    static const std::unordered_set<SettingValue> eppnThirdSteps;
};

// Narrows a list of aperture values to what the lens and the camera's increment allow. Stateless; every operation
// may run on any thread. Extremes are (widest, narrowest) aperture, both inclusive; an extreme that is not an
// f-number from f/1.0 to f/32 (for example 0 when the lens reports none) sets no limit.
class ApertureStepsHelper {
public:
    // An f-number from f/1.0 to f/32; not APERTURE_AUTO and not the f-numbers above f/32.
    bool isValidApertureValue(SettingValue value) const;

    bool isValidInsideOfApertureExtrema(SettingValue value, std::pair<SettingValue, SettingValue> extrema) const;

    // The entries that lie inside the extremes, in order. APERTURE_AUTO stays only when there is no lower limit.
    std::vector<SettingValueInfo>
    capValueInfosForCurrentEVExtrema(const std::vector<SettingValueInfo>& values,
                                     const std::pair<SettingValue, SettingValue>& extrema) const;

    // The entries that belong to `steps`, plus APERTURE_AUTO, in order. An empty `steps` (increment unknown)
    // leaves the list as it is rather than hiding every aperture.
    std::vector<SettingValueInfo>
    getFilteredValueInfosForCurrentEVIncrementSteps(const std::vector<SettingValueInfo>& values,
                                                    std::unordered_set<SettingValue> steps) const;
};

} // namespace libkavro
