/*
 * Holds the f-number sets of the aperture increments and the two filters that narrow a camera's
 * list of apertures. One filter drops what lies outside the lens's extremes, the other what does
 * not belong to a chosen set. Both copy the matching entries into a new list and judge each entry
 * by itself, so they can be applied in either order with the same result. The range tests compare
 * enumerators, while the sets test membership only.
 */
#include "settings/ApertureSteps.h"

#include <algorithm>
#include <iterator>

namespace libkavro {

// These eleven stops are also in each of the four finer sets below, so going from full steps to a
// finer increment never removes a choice.
const std::unordered_set<SettingValue> ApertureSteps::ipptFullSteps = {
    SettingValue::APERTURE_F_1_0,  SettingValue::APERTURE_F_1_4,  SettingValue::APERTURE_F_2_0,
    SettingValue::APERTURE_F_2_8,  SettingValue::APERTURE_F_4_0,  SettingValue::APERTURE_F_5_6,
    SettingValue::APERTURE_F_8_0,  SettingValue::APERTURE_F_11_0, SettingValue::APERTURE_F_16_0,
    SettingValue::APERTURE_F_22_0, SettingValue::APERTURE_F_32_0,
};

const std::unordered_set<SettingValue> ApertureSteps::ipptHalfSteps = {
    SettingValue::APERTURE_F_1_0,  SettingValue::APERTURE_F_1_2,  SettingValue::APERTURE_F_1_4,
    SettingValue::APERTURE_F_1_7,  SettingValue::APERTURE_F_2_0,  SettingValue::APERTURE_F_2_4,
    SettingValue::APERTURE_F_2_8,  SettingValue::APERTURE_F_3_4,  SettingValue::APERTURE_F_4_0,
    SettingValue::APERTURE_F_4_8,  SettingValue::APERTURE_F_5_6,  SettingValue::APERTURE_F_6_8,
    SettingValue::APERTURE_F_8_0,  SettingValue::APERTURE_F_9_5,  SettingValue::APERTURE_F_11_0,
    SettingValue::APERTURE_F_13_0, SettingValue::APERTURE_F_16_0, SettingValue::APERTURE_F_19_0,
    SettingValue::APERTURE_F_22_0, SettingValue::APERTURE_F_27_0, SettingValue::APERTURE_F_32_0,
};

const std::unordered_set<SettingValue> ApertureSteps::ipptThirdSteps = {
    SettingValue::APERTURE_F_1_0,  SettingValue::APERTURE_F_1_1,  SettingValue::APERTURE_F_1_2,
    SettingValue::APERTURE_F_1_4,  SettingValue::APERTURE_F_1_6,  SettingValue::APERTURE_F_1_8,
    SettingValue::APERTURE_F_2_0,  SettingValue::APERTURE_F_2_2,  SettingValue::APERTURE_F_2_5,
    SettingValue::APERTURE_F_2_8,  SettingValue::APERTURE_F_3_2,  SettingValue::APERTURE_F_3_6,
    SettingValue::APERTURE_F_4_0,  SettingValue::APERTURE_F_4_5,  SettingValue::APERTURE_F_5_0,
    SettingValue::APERTURE_F_5_6,  SettingValue::APERTURE_F_6_3,  SettingValue::APERTURE_F_7_0,
    SettingValue::APERTURE_F_8_0,  SettingValue::APERTURE_F_9_0,  SettingValue::APERTURE_F_10_0,
    SettingValue::APERTURE_F_11_0, SettingValue::APERTURE_F_13_0, SettingValue::APERTURE_F_14_0,
    SettingValue::APERTURE_F_16_0, SettingValue::APERTURE_F_18_0, SettingValue::APERTURE_F_20_0,
    SettingValue::APERTURE_F_22_0, SettingValue::APERTURE_F_25_0, SettingValue::APERTURE_F_28_0,
    SettingValue::APERTURE_F_32_0,
};

// Differs from ipptHalfSteps in one entry: f/3.5 stands where that set has f/3.4.
const std::unordered_set<SettingValue> ApertureSteps::eppnHalfSteps = {
    SettingValue::APERTURE_F_1_0,  SettingValue::APERTURE_F_1_2,  SettingValue::APERTURE_F_1_4,
    SettingValue::APERTURE_F_1_7,  SettingValue::APERTURE_F_2_0,  SettingValue::APERTURE_F_2_4,
    SettingValue::APERTURE_F_2_8,  SettingValue::APERTURE_F_3_5,  SettingValue::APERTURE_F_4_0,
    SettingValue::APERTURE_F_4_8,  SettingValue::APERTURE_F_5_6,  SettingValue::APERTURE_F_6_8,
    SettingValue::APERTURE_F_8_0,  SettingValue::APERTURE_F_9_5,  SettingValue::APERTURE_F_11_0,
    SettingValue::APERTURE_F_13_0, SettingValue::APERTURE_F_16_0, SettingValue::APERTURE_F_19_0,
    SettingValue::APERTURE_F_22_0, SettingValue::APERTURE_F_27_0, SettingValue::APERTURE_F_32_0,
};

// Differs from ipptThirdSteps in two entries: f/3.5 instead of f/3.6, and f/7.1 instead of f/7.0.
// With the wrong set, a camera's own f/7.1 would be filtered out of its list.
const std::unordered_set<SettingValue> ApertureSteps::eppnThirdSteps = {
    SettingValue::APERTURE_F_1_0,  SettingValue::APERTURE_F_1_1,  SettingValue::APERTURE_F_1_2,
    SettingValue::APERTURE_F_1_4,  SettingValue::APERTURE_F_1_6,  SettingValue::APERTURE_F_1_8,
    SettingValue::APERTURE_F_2_0,  SettingValue::APERTURE_F_2_2,  SettingValue::APERTURE_F_2_5,
    SettingValue::APERTURE_F_2_8,  SettingValue::APERTURE_F_3_2,  SettingValue::APERTURE_F_3_5,
    SettingValue::APERTURE_F_4_0,  SettingValue::APERTURE_F_4_5,  SettingValue::APERTURE_F_5_0,
    SettingValue::APERTURE_F_5_6,  SettingValue::APERTURE_F_6_3,  SettingValue::APERTURE_F_7_1,
    SettingValue::APERTURE_F_8_0,  SettingValue::APERTURE_F_9_0,  SettingValue::APERTURE_F_10_0,
    SettingValue::APERTURE_F_11_0, SettingValue::APERTURE_F_13_0, SettingValue::APERTURE_F_14_0,
    SettingValue::APERTURE_F_16_0, SettingValue::APERTURE_F_18_0, SettingValue::APERTURE_F_20_0,
    SettingValue::APERTURE_F_22_0, SettingValue::APERTURE_F_25_0, SettingValue::APERTURE_F_28_0,
    SettingValue::APERTURE_F_32_0,
};

bool ApertureStepsHelper::isValidApertureValue(SettingValue value) const {
    // Relies on the enumerators from f/1.0 to f/32 being numbered in ascending order of f-number;
    // a value inserted out of order would break this test and the comparisons with the extremes.
    return value >= SettingValue::APERTURE_F_1_0 && value <= SettingValue::APERTURE_F_32_0;
}

bool ApertureStepsHelper::isValidInsideOfApertureExtrema(SettingValue value,
                                                         std::pair<SettingValue, SettingValue> extrema) const {
    // Each extreme is tested separately, so one may limit while the other does not. With (f/2.8,
    // f/22), f/2.0 fails the first test, f/32 fails the second, and both f/2.8 and f/22 pass. With
    // (0, f/22) only the upper test applies.
    const auto [widest, narrowest] = extrema;
    if (isValidApertureValue(widest) && value < widest) {
        return false;
    }
    // `value` itself is not checked for being an f-number: when neither extreme is usable,
    // whatever was passed in is accepted.
    return !(isValidApertureValue(narrowest) && value > narrowest);
}

std::vector<SettingValueInfo>
ApertureStepsHelper::capValueInfosForCurrentEVExtrema(const std::vector<SettingValueInfo>& values,
                                                      const std::pair<SettingValue, SettingValue>& extrema) const {
    std::vector<SettingValueInfo> capped;
    // Can return an empty list, for example when the widest extreme is a higher f-number than the
    // narrowest.
    std::copy_if(values.begin(), values.end(), std::back_inserter(capped),
                 [&](const SettingValueInfo& info) { return isValidInsideOfApertureExtrema(info.value, extrema); });
    return capped;
}

std::vector<SettingValueInfo>
ApertureStepsHelper::getFilteredValueInfosForCurrentEVIncrementSteps(const std::vector<SettingValueInfo>& values,
                                                                     std::unordered_set<SettingValue> steps) const {
    if (steps.empty()) {
        return values;
    }
    std::vector<SettingValueInfo> filtered;
    // APERTURE_AUTO is named here because none of the step sets contains it. With ipptFullSteps,
    // the list AUTO, f/2.8, f/3.2, f/4.0 becomes AUTO, f/2.8, f/4.0. The order comes from
    // `values`, since an unordered set has none.
    std::copy_if(values.begin(), values.end(), std::back_inserter(filtered), [&](const SettingValueInfo& info) {
        return info.value == SettingValue::APERTURE_AUTO || steps.contains(info.value);
    });
    return filtered;
}

} // namespace libkavro
