/*
 * Checks the exposure time tables and the conversions built on them, in both directions between
 * raw property values and settings. Raw values rise as exposures get shorter, and the tests
 * measure that order against the seconds told by each setting's name. Each camera model leads to
 * one table and to one of two rules for raw values that fall between rows. The list of times
 * offered to a user runs the other way, shortest first, and is cut by optional raw bounds.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "settings/ExposureTimes.h"
#include "support/ExposureSeconds.h"

using namespace libkavro;
using testsupport::exposureSecondsOfName;

namespace {

// The rows are held by reference, so the test looks at the library's own table; `size` is the
// expected row count and catches a lost or added row.
struct NamedTable {
    const char* name;
    const std::vector<ExposureTime>& rows;
    size_t size;
};

const NamedTable tables[] = {
    {"orvan5", orvan5ExposureTimes, 91},
    {"nubrex", nubrexExposureTimes, 62},
    {"ptp", ptpExposureTimes, 49},
};

// A name that tells no duration fails the test but still returns 0, because a fatal assertion
// cannot be used in a function that returns a value.
double _seconds(SettingValue value) {
    const auto seconds = exposureSecondsOfName(toString(value));
    EXPECT_TRUE(seconds) << value;
    return seconds.value_or(0);
}

} // namespace

TEST(ExposureTimes, TablesRunFromLongestToShortestWithoutDuplicates) {
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        EXPECT_EQ(table.rows.size(), table.size);
        std::set<SettingValue> values;
        for (size_t i = 0; i < table.rows.size(); ++i) {
            const auto& row = table.rows[i];
            // These two checks compare enumerators, not durations: AUTO itself is excluded and
            // EXPOSURE_TIME_64M is still allowed.
            EXPECT_GT(row.value, SettingValue::EXPOSURE_TIME_AUTO);
            EXPECT_LE(row.value, SettingValue::EXPOSURE_TIME_64M);
            EXPECT_TRUE(values.insert(row.value).second) << row.value;
            // The first row has no predecessor, and i - 1 would wrap around at zero.
            if (i > 0) {
                const auto& previous = table.rows[i - 1];
                EXPECT_LT(previous.propValue, row.propValue) << row.value;
                EXPECT_GT(_seconds(previous.value), _seconds(row.value)) << row.value;
            }
        }
    }
}

// The generic table counts 256 per stop from one second, in half stops; the names are rounded shutter speeds.
TEST(ExposureTimes, PtpTableIsHalfStopsAroundOneSecond) {
    ASSERT_FALSE(ptpExposureTimes.empty());
    EXPECT_EQ(ptpExposureTimes.front().propValue, -3072);
    for (size_t i = 0; i < ptpExposureTimes.size(); ++i) {
        const auto& row = ptpExposureTimes[i];
        // The cast keeps the sum signed for exposures longer than a second. Row 0 is -3072, row 24
        // is 0 and the last of the 49 rows is 3072.
        EXPECT_EQ(row.propValue, -3072 + 128 * static_cast<int32_t>(i)) << row.value;
        // Negated so that shorter exposures count upwards like the raw values: 1/2000 s gives
        // about 10.97 stops, against 2816 / 256 = 11.
        const double stops = -std::log2(_seconds(row.value));
        // A sixth of a stop is a third of the distance between rows, enough for rounded names but
        // too little for a name that slipped by one row.
        EXPECT_NEAR(stops, row.propValue / 256.0, 1.0 / 6) << row.value;
    }
}

// The models reach all three tables and both lookup rules; a raw value that has a row must give
// exactly that row under either rule.
TEST(ExposureTimes, EveryRowLooksUpBothWays) {
    const CameraModel models[] = {CameraModel::KAVRO_ZEMPO,  CameraModel::KAVRO_TEVU,     CameraModel::KAVRO_FESK,
                                  CameraModel::KAVRO_NUBREX, CameraModel::KAVRO_GORVANTE, CameraModel::KAVRO_MULDEX,
                                  CameraModel::KAVRO_RUVEL,  CameraModel::UNKNOWN};
    for (const auto model : models) {
        SCOPED_TRACE(model);
        for (const auto& row : getTableForCamera(model)) {
            EXPECT_EQ(lookupExposureValue(model, row.propValue), row.value);
            EXPECT_EQ(getExposureValuePropValue(model, row.value), row.propValue);
        }
    }
}

TEST(ExposureTimes, TableForCamera) {
    const std::pair<CameraModel, const std::vector<ExposureTime>*> cases[] = {
        // clang-format off
        {CameraModel::KAVRO_ZEMPO, &orvan5ExposureTimes},   {CameraModel::KAVRO_TEVU, &orvan5ExposureTimes},
        {CameraModel::KAVRO_FESK, &orvan5ExposureTimes},    {CameraModel::KAVRO_NUBREX, &nubrexExposureTimes},
        {CameraModel::KAVRO_GORVANTE, &nubrexExposureTimes}, {CameraModel::KAVRO_MULDEX, &nubrexExposureTimes},
        {CameraModel::KAVRO_QUARVELIN, &ptpExposureTimes},  {CameraModel::KAVRO_TALVENIK, &ptpExposureTimes},
        {CameraModel::UNKNOWN, &ptpExposureTimes},          {static_cast<CameraModel>(99), &ptpExposureTimes},
        // clang-format on
    };
    for (const auto& [model, table] : cases) {
        // Compares addresses, so a copy with equal rows would not pass. Unknown models, even a
        // bare number such as 99, fall back to the generic table.
        EXPECT_EQ(&getTableForCamera(model), table) << model;
    }
}

TEST(ExposureTimes, LookupExamples) {
    struct Case {
        CameraModel model;
        int32_t propValue;
        SettingValue expected;
    };
    // On KAVRO_ZEMPO one second sits at 20, so 21 already moves on to 4/5 s. On KAVRO_RUVEL the
    // rows around 64 are 0 and 128: 64 is the tie, 65 is nearer to 128. The int32_t limits make
    // sure that a distance to a row does not overflow.
    const Case cases[] = {
        // One direction: between two rows the shorter exposure, beyond the last row nothing.
        {CameraModel::KAVRO_ZEMPO, 20, SettingValue::EXPOSURE_TIME_1},
        {CameraModel::KAVRO_ZEMPO, 21, SettingValue::EXPOSURE_TIME_4_DIV_5},
        {CameraModel::KAVRO_ZEMPO, 3612, SettingValue::UNKNOWN},
        {CameraModel::KAVRO_ZEMPO, -5000, SettingValue::EXPOSURE_TIME_60M},
        {CameraModel::KAVRO_MULDEX, 3627, SettingValue::UNKNOWN},
        {CameraModel::KAVRO_NUBREX, std::numeric_limits<int32_t>::min(), SettingValue::EXPOSURE_TIME_120},
        // Nearest: a tie goes to the longer exposure; outside the table the nearest end.
        {CameraModel::KAVRO_RUVEL, 64, SettingValue::EXPOSURE_TIME_1},
        {CameraModel::KAVRO_RUVEL, 65, SettingValue::EXPOSURE_TIME_3_DIV_4},
        {CameraModel::KAVRO_RUVEL, 100000, SettingValue::EXPOSURE_TIME_1_DIV_4000},
        {CameraModel::KAVRO_RUVEL, std::numeric_limits<int32_t>::max(), SettingValue::EXPOSURE_TIME_1_DIV_4000},
        {CameraModel::KAVRO_RUVEL, std::numeric_limits<int32_t>::min(), SettingValue::EXPOSURE_TIME_64M},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupExposureValue(c.model, c.propValue), c.expected) << c.model << " " << c.propValue;
    }
    // An empty table has no end row to fall back on, so even the nearest rule answers UNKNOWN.
    EXPECT_EQ(lookupExposureValueBothDirections({}, 0), SettingValue::UNKNOWN);
    EXPECT_EQ(lookupExposureValueOneDirection({}, 0), SettingValue::UNKNOWN);
}

// Zero alone does not prove that a value is missing, since it is also the raw value of one second
// in the generic table.
TEST(ExposureTimes, PropValueOfAValueOutsideTheTableIsZero) {
    EXPECT_EQ(getExposureValuePropValue(CameraModel::KAVRO_NUBREX, SettingValue::EXPOSURE_TIME_60M), 0);
    EXPECT_EQ(getExposureValuePropValue(CameraModel::KAVRO_ZEMPO, SettingValue::EXPOSURE_TIME_AUTO), 0);
    EXPECT_EQ(getExposureValuePropValue(CameraModel::KAVRO_ZEMPO, SettingValue::APERTURE_AUTO), 0);
}

TEST(ExposureTimes, OfferedExposureTimesRunShortestFirstWithinInclusiveBounds) {
    std::vector<SettingValueInfo> whole;
    // Walked backwards, because the table runs from longest to shortest and the offered list the
    // other way.
    for (auto row = orvan5ExposureTimes.rbegin(); row != orvan5ExposureTimes.rend(); ++row) {
        whole.push_back({row->value, toString(row->value)});
    }
    EXPECT_EQ(generateExposureValueEnum(CameraModel::KAVRO_ZEMPO, std::nullopt, std::nullopt), whole);
    EXPECT_EQ(whole.back().name, "EXPOSURE_TIME_60M");

    const std::vector<SettingValueInfo> aroundOneSecond = {
        {SettingValue::EXPOSURE_TIME_4_DIV_5, "EXPOSURE_TIME_4_DIV_5"},
        {SettingValue::EXPOSURE_TIME_1, "EXPOSURE_TIME_1"},
        {SettingValue::EXPOSURE_TIME_13_DIV_10, "EXPOSURE_TIME_13_DIV_10"},
    };
    // The first bound limits the short end and the second the long end, so the first has the
    // larger raw value. Moving each bound outwards by one, as in the next call, adds no row.
    EXPECT_EQ(generateExposureValueEnum(CameraModel::KAVRO_ZEMPO, 106, -65), aroundOneSecond);
    EXPECT_EQ(generateExposureValueEnum(CameraModel::KAVRO_ZEMPO, 107, -66), aroundOneSecond);

    // With no bound on the short end, the rows 2816, 2944 and 3072 remain; 2816 itself is
    // included.
    const auto shortOnly = generateExposureValueEnum(CameraModel::UNKNOWN, std::nullopt, 2816);
    ASSERT_EQ(shortOnly.size(), 3u);
    EXPECT_EQ(shortOnly.front().value, SettingValue::EXPOSURE_TIME_1_DIV_4000);
    EXPECT_EQ(shortOnly.back().value, SettingValue::EXPOSURE_TIME_1_DIV_2000);

    // No row is as long as the first bound demands, so nothing is left.
    EXPECT_TRUE(generateExposureValueEnum(CameraModel::KAVRO_ZEMPO, -3047, std::nullopt).empty());
    // The bounds cross: no raw value is both at most 0 and at least 10, and the result is an empty
    // list.
    EXPECT_TRUE(generateExposureValueEnum(CameraModel::KAVRO_ZEMPO, 0, 10).empty());
}
