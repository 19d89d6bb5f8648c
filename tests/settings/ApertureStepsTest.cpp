/*
 * Checks the aperture step sets and the helper that narrows a list of apertures to a lens.
 * F-numbers are turned into setting values and named entries, passed through the helper, and
 * compared with the expected list. Two independent stages are covered: capping to the lens
 * extrema, then filtering by the step increment. One const helper serves all tests, so they can
 * run in any order.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ApertureSteps.h"

using namespace libkavro;

namespace {

SettingValue _f(double fNumber) { // f/1.0 to f/9.9 by tenths, then whole numbers
    // The two branches join without a gap: f/9.9 gives 99 + 343 = 442 and f/10 gives 10 + 433 =
    // 443. Rounding is needed because tenths are not exact in binary, and truncating a product
    // just below a whole number would pick the neighbouring aperture.
    const int number =
        fNumber < 10 ? static_cast<int>(std::lround(fNumber * 10)) + 343 : static_cast<int>(std::lround(fNumber)) + 433;
    return static_cast<SettingValue>(number);
}

// Gives each value its toString name, which the filter test later expects to find unchanged.
std::vector<SettingValueInfo> _infos(const std::vector<SettingValue>& values) {
    std::vector<SettingValueInfo> infos;
    for (const auto value : values) {
        infos.push_back({value, toString(value)});
    }
    return infos;
}

std::vector<SettingValue> _values(const std::vector<SettingValueInfo>& infos) {
    std::vector<SettingValue> values;
    for (const auto& info : infos) {
        values.push_back(info.value);
    }
    return values;
}

// True for an empty inner set, as all_of is on an empty range.
bool _contains(const std::unordered_set<SettingValue>& outer, const std::unordered_set<SettingValue>& inner) {
    return std::all_of(inner.begin(), inner.end(), [&](SettingValue value) { return outer.contains(value); });
}

const ApertureStepsHelper helper;

} // namespace

TEST(ApertureSteps, StepSetsAreNestedFNumberSeries) {
    // From f/1 to f/32 there are ten stops, so the series have 10 + 1 = 11, 10 * 2 + 1 = 21 and 10
    // * 3 + 1 = 31 members with both ends included.
    const std::pair<const std::unordered_set<SettingValue>*, size_t> sets[] = {
        {&ApertureSteps::ipptFullSteps, 11}, {&ApertureSteps::ipptHalfSteps, 21},  {&ApertureSteps::ipptThirdSteps, 31},
        {&ApertureSteps::eppnHalfSteps, 21}, {&ApertureSteps::eppnThirdSteps, 31},
    };
    for (const auto& [set, size] : sets) {
        EXPECT_EQ(set->size(), size);
        EXPECT_TRUE(set->contains(_f(1.0)) && set->contains(_f(32)));
        EXPECT_TRUE(std::all_of(set->begin(), set->end(),
                                [](SettingValue value) { return helper.isValidApertureValue(value); }));
        EXPECT_TRUE(_contains(*set, ApertureSteps::ipptFullSteps));
    }
    // The eppn series show f/3.5 and f/7.1 where the others show f/3.4, f/3.6 and f/7.0.
    auto half = ApertureSteps::ipptHalfSteps;
    half.erase(_f(3.4));
    half.insert(_f(3.5));
    EXPECT_EQ(half, ApertureSteps::eppnHalfSteps);
    auto third = ApertureSteps::ipptThirdSteps;
    third.erase(_f(3.6));
    third.erase(_f(7.0));
    third.insert({_f(3.5), _f(7.1)});
    EXPECT_EQ(third, ApertureSteps::eppnThirdSteps);
}

TEST(ApertureSteps, ValidApertureValues) {
    // Valid means within f/1.0 to f/32, not being a member of a step set: f/9.9 belongs to no
    // series and is still valid.
    const std::pair<SettingValue, bool> cases[] = {
        // clang-format off
        {SettingValue::APERTURE_AUTO, false},  {SettingValue::APERTURE_F_1_0, true},
        {SettingValue::APERTURE_F_9_9, true},  {SettingValue::APERTURE_F_32_0, true},
        {SettingValue::APERTURE_F_36_0, false}, {SettingValue::UNKNOWN, false},
        {SettingValue::EXPOSURE_TIME_1, false},
        // clang-format on
    };
    for (const auto& [value, valid] : cases) {
        EXPECT_EQ(helper.isValidApertureValue(value), valid) << value;
    }
}

TEST(ApertureSteps, ExtremaAreInclusiveAndOnlyValidOnesLimit) {
    struct Case {
        SettingValue widest;
        SettingValue narrowest;
        SettingValue value;
        bool inside;
    };
    const auto none = SettingValue::UNKNOWN;
    // A limit that is not a valid aperture leaves its end open, so f/40 as the narrowest end lets
    // f/40 itself through. AUTO is shut out by a valid widest end and passes when that end is
    // open, even with f/22 as the narrowest.
    const Case cases[] = {
        {_f(2), _f(22), _f(2), true},
        {_f(2), _f(22), _f(22), true},
        {_f(2), _f(22), _f(1.9), false},
        {_f(2), _f(22), _f(23), false},
        {none, _f(22), _f(1.0), true},
        {none, _f(22), _f(23), false},
        {_f(2), SettingValue::APERTURE_F_40_0, _f(32), true},
        {_f(2), SettingValue::APERTURE_F_40_0, SettingValue::APERTURE_F_40_0, true},
        {_f(2), _f(22), SettingValue::APERTURE_AUTO, false},
        {none, none, SettingValue::APERTURE_AUTO, true},
        {SettingValue::APERTURE_AUTO, _f(22), SettingValue::APERTURE_AUTO, true},
    };
    for (const auto& c : cases) {
        // The extrema pair is ordered widest, narrowest, which means the smaller f-number first.
        EXPECT_EQ(helper.isValidInsideOfApertureExtrema(c.value, {c.widest, c.narrowest}), c.inside)
            << c.value << " in " << c.widest << ".." << c.narrowest;
    }
}

TEST(ApertureSteps, CapKeepsOrderAndNames) {
    // Descending on purpose: the cap must not sort.
    const auto values = _infos({SettingValue::APERTURE_AUTO, _f(32), _f(16), _f(5.6), _f(2.8), _f(1.4)});
    const auto capped = helper.capValueInfosForCurrentEVExtrema(values, {_f(2.8), _f(16)});
    // AUTO, f/32 and f/1.4 drop out, while the two limits themselves stay.
    EXPECT_EQ(capped, _infos({_f(16), _f(5.6), _f(2.8)}));
    EXPECT_EQ(helper.capValueInfosForCurrentEVExtrema(values, {SettingValue::UNKNOWN, SettingValue::UNKNOWN}), values);

    // These names differ from what toString gives, so the comparison fails if the cap rebuilds
    // entries instead of passing them through.
    std::vector<SettingValueInfo> renamed = {{_f(4), "four"}, {SettingValue::APERTURE_AUTO, "auto"}};
    EXPECT_EQ(helper.capValueInfosForCurrentEVExtrema(renamed, {SettingValue::UNKNOWN, _f(8)}), renamed);
    EXPECT_TRUE(helper.capValueInfosForCurrentEVExtrema({}, {_f(2), _f(22)}).empty());
}

TEST(ApertureSteps, StepFilterKeepsTheIncrementsFNumbersAndAuto) {
    std::vector<SettingValue> everyFNumber = {SettingValue::APERTURE_AUTO};
    // Steps through the enumerators by number, so the list holds many f-numbers that belong to no
    // step series.
    for (int n = static_cast<int>(SettingValue::APERTURE_F_1_0); n <= static_cast<int>(SettingValue::APERTURE_F_40_0);
         ++n) {
        everyFNumber.push_back(static_cast<SettingValue>(n));
    }
    // Capping first also removes AUTO, because f/3.5 is a valid widest end; the three lens cases
    // therefore expect no AUTO.
    const auto lens = helper.capValueInfosForCurrentEVExtrema(_infos(everyFNumber), {_f(3.5), _f(22)});

    struct Case {
        const char* name;
        std::vector<SettingValueInfo> values;
        const std::unordered_set<SettingValue>* steps;
        std::vector<SettingValue> expected;
    };
    // An empty set stands for an unknown increment and must let the whole list through, not empty
    // it.
    const std::unordered_set<SettingValue> noSteps;
    // The first entry shows how cap and steps combine at f/3.5: half steps start at f/4 because
    // their f/3.4 is just outside the lens, and third steps start at f/3.6. AUTO is in no step
    // set, yet the filter keeps it in its place.
    const Case cases[] = {
        {"full stops of an f/3.5-22 lens",
         lens,
         &ApertureSteps::ipptFullSteps,
         {_f(4), _f(5.6), _f(8), _f(11), _f(16), _f(22)}},
        {"half stops",
         lens,
         &ApertureSteps::ipptHalfSteps,
         {_f(4), _f(4.8), _f(5.6), _f(6.8), _f(8), _f(9.5), _f(11), _f(13), _f(16), _f(19), _f(22)}},
        {"third stops",
         lens,
         &ApertureSteps::ipptThirdSteps,
         {_f(3.6), _f(4), _f(4.5), _f(5), _f(5.6), _f(6.3), _f(7), _f(8), _f(9), _f(10), _f(11), _f(13), _f(14), _f(16),
          _f(18), _f(20), _f(22)}},
        {"auto survives where the cap kept it",
         _infos({_f(2), SettingValue::APERTURE_AUTO, _f(2.1), _f(2.8)}),
         &ApertureSteps::ipptFullSteps,
         {_f(2), SettingValue::APERTURE_AUTO, _f(2.8)}},
        {"f-numbers above f/32 are no step",
         _infos({_f(32), SettingValue::APERTURE_F_36_0}),
         &ApertureSteps::ipptThirdSteps,
         {_f(32)}},
        {"unknown increment filters nothing",
         _infos({_f(2.1), SettingValue::APERTURE_AUTO}),
         &noSteps,
         {_f(2.1), SettingValue::APERTURE_AUTO}},
        {"empty list", {}, &ApertureSteps::ipptFullSteps, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filtered = helper.getFilteredValueInfosForCurrentEVIncrementSteps(c.values, *c.steps);
        EXPECT_EQ(_values(filtered), c.expected);
        // The filter must hand on the name together with its value.
        for (const auto& info : filtered) {
            EXPECT_EQ(info.name, toString(info.value));
        }
    }
}
