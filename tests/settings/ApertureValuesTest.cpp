/*
 * Checks the two tables that tie ranges of raw aperture values to f-numbers, and the lookups in
 * both directions. The camera model decides which table a lookup uses. The first test establishes
 * that the ranges join without gaps, and the later ones rely on this when they probe just the ends
 * of a range. A value outside the table gives an empty optional.
 */
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ApertureValues.h"
#include "support/LogCapture.h"

using namespace libkavro;

TEST(ApertureValues, RangesFollowEachOtherInFNumberOrder) {
    const std::pair<const char*, const std::vector<ApexToFnumber>*> tables[] = {
        {"V1", &avToFnumberV1},
        {"V2", &avToFnumberV2},
    };
    for (const auto& [name, table] : tables) {
        SCOPED_TRACE(name);
        for (size_t i = 0; i < table->size(); ++i) {
            const auto& row = (*table)[i];
            EXPECT_LE(row.avMin, row.avMax) << row.value;
            EXPECT_GE(row.value, SettingValue::APERTURE_F_1_0);
            EXPECT_LE(row.value, SettingValue::APERTURE_F_40_0);
            // The first row has no predecessor to compare with.
            if (i > 0) {
                EXPECT_GT(row.value, (*table)[i - 1].value);
                // Neither gap nor overlap: a raw value between the table's ends belongs to exactly
                // one row.
                EXPECT_EQ(row.avMin, (*table)[i - 1].avMax + 1) << row.value;
            }
        }
    }
    // 90 tenths from f/1.0 to f/9.9 and 23 whole numbers from f/10 to f/32 make 113.
    ASSERT_EQ(avToFnumberV1.size(), 113u);
    EXPECT_EQ(avToFnumberV1.front().value, SettingValue::APERTURE_F_1_0);
    EXPECT_EQ(avToFnumberV1.back().value, SettingValue::APERTURE_F_32_0);
    // Must stop the test on a mismatch, because rows 70 and 71 are indexed next. Row 70 is f/8
    // since (8.0 - 1.0) * 10 = 70.
    ASSERT_EQ(avToFnumberV2.size(), 89u);
    EXPECT_EQ(avToFnumberV2[70].value, SettingValue::APERTURE_F_8_0); // every tenth up to f/8, then whole stops
    EXPECT_EQ(avToFnumberV2[71].value, SettingValue::APERTURE_F_9_0);
    EXPECT_EQ(avToFnumberV2.back().value, SettingValue::APERTURE_F_40_0);
}

TEST(ApertureValues, EveryRangeMapsBackToItsFNumber) {
    const std::pair<CameraModel, const std::vector<ApexToFnumber>*> models[] = {
        // clang-format off
        {CameraModel::KAVRO_ORVAN4, &avToFnumberV1},  {CameraModel::KAVRO_RUVEL, &avToFnumberV1},
        {CameraModel::KAVRO_ZEMPO, &avToFnumberV1},   {CameraModel::KAVRO_TALVENIK, &avToFnumberV2},
        {CameraModel::KAVRO_TOMBUR, &avToFnumberV2},  {CameraModel::KAVRO_NUBREX, &avToFnumberV2},
        {CameraModel::KAVRO_GORVANTE, &avToFnumberV2}, {CameraModel::KAVRO_MULDEX, &avToFnumberV2},
        // clang-format on
    };
    for (const auto& [model, table] : models) {
        SCOPED_TRACE(model);
        for (const auto& row : *table) {
            EXPECT_EQ(lookupSettingValueFromApertureValue(model, row.avMin), row.value);
            EXPECT_EQ(lookupSettingValueFromApertureValue(model, row.avMax), row.value);
            // The way back gives the upper end of the range, so raw to f-number to raw need not
            // return the starting number: on the V1 table, any raw value of the f/5.6 row comes
            // back as 1281.
            EXPECT_EQ(lookupApertureValue(model, row.value), row.avMax);
        }
    }
}

TEST(ApertureValues, RawValueExamples) {
    struct Case {
        CameraModel model;
        int64_t raw;
        std::optional<SettingValue> expected;
    };
    // The pairs sit on either side of a boundary: 1281 is the last raw value of f/5.6 in V1, and
    // 1282 the first of f/5.7. Cut to 16 bits, 65536 + 1000 would become 1000 and the int64_t
    // minimum would become 0, both inside the V1 table.
    const Case cases[] = {
        {CameraModel::KAVRO_RUVEL, 1281, SettingValue::APERTURE_F_5_6},
        {CameraModel::KAVRO_RUVEL, 1282, SettingValue::APERTURE_F_5_7},
        {CameraModel::KAVRO_NUBREX, 1577, SettingValue::APERTURE_F_8_0},
        {CameraModel::KAVRO_NUBREX, 1578, SettingValue::APERTURE_F_9_0},
        {CameraModel::KAVRO_NUBREX, 2773, SettingValue::APERTURE_F_40_0},
        {CameraModel::KAVRO_NUBREX, 2774, std::nullopt},
        {CameraModel::KAVRO_NUBREX, -19, SettingValue::APERTURE_F_1_0},
        {CameraModel::KAVRO_NUBREX, -20, std::nullopt},
        {CameraModel::KAVRO_ORVAN4, -23, SettingValue::APERTURE_F_1_0},
        {CameraModel::KAVRO_ORVAN4, -24, std::nullopt},
        {CameraModel::KAVRO_ORVAN4, 2576, std::nullopt},
        // A raw value beyond 16 bits must not wrap into the table.
        {CameraModel::KAVRO_ORVAN4, 65536 + 1000, std::nullopt},
        {CameraModel::KAVRO_ORVAN4, std::numeric_limits<int64_t>::min(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupSettingValueFromApertureValue(c.model, c.raw), c.expected) << c.model << " " << c.raw;
    }
}

TEST(ApertureValues, MissingFNumberWarns) {
    kavro_test::ScopedLogCapture log;
    // V1 has every tenth up to f/9.9 and finds f/8.7; V2 goes from f/8 straight to f/9 and does
    // not.
    EXPECT_EQ(lookupApertureValue(CameraModel::KAVRO_ORVAN4, SettingValue::APERTURE_F_8_7), 1603);
    EXPECT_EQ(lookupApertureValue(CameraModel::KAVRO_NUBREX, SettingValue::APERTURE_F_8_7), std::nullopt);
    EXPECT_EQ(lookupApertureValue(CameraModel::KAVRO_ORVAN4, SettingValue::APERTURE_AUTO), std::nullopt);
    // Two lines for three lookups: the one that succeeds must not log.
    const std::vector<kavro_test::LogLine> expected = {
        {LogLevel::WARN, DefaultLogTag, "lookupApertureValue: could not find AV for APERTURE_F_8_7"},
        {LogLevel::WARN, DefaultLogTag, "lookupApertureValue: could not find AV for APERTURE_AUTO"},
    };
    EXPECT_EQ(log.takeLines(), expected);
}
