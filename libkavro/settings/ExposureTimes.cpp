/*
 * Converts between exposure times and the raw values that camera families use for them. One master
 * table holds a column per family and is split at start-up into a vector for each. The model
 * selects the vector, and all lookups and the list of offered values work on it. Raw values rise
 * as times get shorter, and both the rounding lookup and the order of the offered list depend on
 * that. Models with a table of their own round in one direction, while the others take the nearest
 * ptp value.
 */
#include "settings/ExposureTimes.h"

#include "settings/SettingTables.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace libkavro {
namespace {

using setting_tables::none;

// Every exposure time any family speaks, longest first, with each family's raw value where it has one.
struct ExposureTimeRow {
    SettingValue value;
    // Empty where the family has no such time. An optional is needed because 0 is a real raw
    // value: it stands for 1 s in the ptp column.
    std::optional<int32_t> orvan5;
    std::optional<int32_t> nubrex;
    std::optional<int32_t> ptp;
};

// Keep the rows sorted when adding one: within each column the raw values must rise from top to
// bottom, as lookupExposureValueOneDirection stops at the first row that is high enough. In the
// ptp column halving the time adds 256, so 1 s is 0, 1/2 s is 256 and 1/4 s is 512. The same time
// can have a different raw value in each family: 1 s is 20, 42 and 0.
constexpr ExposureTimeRow exposureTimeRows[] = {
    //                                        orvan5 nubrex ptp
    // clang-format off
    {SettingValue::EXPOSURE_TIME_64M,         none,  none,  -3072},
    {SettingValue::EXPOSURE_TIME_60M,         -3046, none,  none},
    {SettingValue::EXPOSURE_TIME_48M,         -2918, none,  -2944},
    {SettingValue::EXPOSURE_TIME_40M,         -2876, none,  none},
    {SettingValue::EXPOSURE_TIME_32M,         none,  none,  -2816},
    {SettingValue::EXPOSURE_TIME_30M,         -2790, none,  none},
    {SettingValue::EXPOSURE_TIME_24M,         -2663, none,  -2688},
    {SettingValue::EXPOSURE_TIME_20M,         -2620, none,  none},
    {SettingValue::EXPOSURE_TIME_16M,         none,  none,  -2560},
    {SettingValue::EXPOSURE_TIME_15M,         -2535, none,  none},
    {SettingValue::EXPOSURE_TIME_12M,         -2407, none,  -2432},
    {SettingValue::EXPOSURE_TIME_10M,         -2365, none,  none},
    {SettingValue::EXPOSURE_TIME_8M,          -2279, none,  -2304},
    {SettingValue::EXPOSURE_TIME_6M,          -2152, none,  -2176},
    {SettingValue::EXPOSURE_TIME_5M,          -2109, none,  none},
    {SettingValue::EXPOSURE_TIME_4M,          -2024, none,  -2048},
    {SettingValue::EXPOSURE_TIME_200,         -1939, none,  none},
    {SettingValue::EXPOSURE_TIME_180,         none,  none,  -1920},
    {SettingValue::EXPOSURE_TIME_150,         -1854, none,  none},
    {SettingValue::EXPOSURE_TIME_125,         none,  none,  -1792},
    {SettingValue::EXPOSURE_TIME_120,         -1683, -1750, none},
    {SettingValue::EXPOSURE_TIME_90,          -1641, -1664, -1664},
    {SettingValue::EXPOSURE_TIME_75,          -1598, -1579, none},
    {SettingValue::EXPOSURE_TIME_60,          -1513, -1494, -1536},
    {SettingValue::EXPOSURE_TIME_48,          -1385, -1408, none},
    {SettingValue::EXPOSURE_TIME_45,          none,  none,  -1408},
    {SettingValue::EXPOSURE_TIME_36,          -1343, -1323, none},
    {SettingValue::EXPOSURE_TIME_32,          none,  none,  -1280},
    {SettingValue::EXPOSURE_TIME_30,          -1172, -1238, none},
    {SettingValue::EXPOSURE_TIME_24,          -1130, -1152, -1152},
    {SettingValue::EXPOSURE_TIME_20,          -1087, -1067, none},
    {SettingValue::EXPOSURE_TIME_16,          none,  none,  -1024},
    {SettingValue::EXPOSURE_TIME_15,          -917,  -982,  none},
    {SettingValue::EXPOSURE_TIME_12,          -874,  -896,  -896},
    {SettingValue::EXPOSURE_TIME_10,          -832,  -811,  none},
    {SettingValue::EXPOSURE_TIME_8,           -746,  -726,  -768},
    {SettingValue::EXPOSURE_TIME_6,           -619,  -640,  -640},
    {SettingValue::EXPOSURE_TIME_5,           -576,  -555,  none},
    {SettingValue::EXPOSURE_TIME_4,           -491,  -470,  -512},
    {SettingValue::EXPOSURE_TIME_3,           -363,  -384,  -384},
    {SettingValue::EXPOSURE_TIME_5_DIV_2,     -321,  -299,  none},
    {SettingValue::EXPOSURE_TIME_2,           -235,  -214,  -256},
    {SettingValue::EXPOSURE_TIME_8_DIV_5,     -150,  -128,  none},
    {SettingValue::EXPOSURE_TIME_3_DIV_2,     -108,  none,  -128},
    {SettingValue::EXPOSURE_TIME_13_DIV_10,   -65,   -43,   none},
    {SettingValue::EXPOSURE_TIME_1,           20,    42,    0},
    {SettingValue::EXPOSURE_TIME_4_DIV_5,     106,   127,   none},
    {SettingValue::EXPOSURE_TIME_3_DIV_4,     none,  none,  128},
    {SettingValue::EXPOSURE_TIME_7_DIV_10,    148,   none,  none},
    {SettingValue::EXPOSURE_TIME_3_DIV_5,     191,   213,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_2,     277,   298,   256},
    {SettingValue::EXPOSURE_TIME_2_DIV_5,     362,   383,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_3,     405,   none,  384},
    {SettingValue::EXPOSURE_TIME_3_DIV_10,    448,   469,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_4,     533,   554,   512},
    {SettingValue::EXPOSURE_TIME_1_DIV_5,     619,   639,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_6,     704,   725,   640},
    {SettingValue::EXPOSURE_TIME_1_DIV_8,     790,   810,   768},
    {SettingValue::EXPOSURE_TIME_1_DIV_10,    875,   895,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_12,    918,   none,  896},
    {SettingValue::EXPOSURE_TIME_1_DIV_13,    961,   981,   none},
    {SettingValue::EXPOSURE_TIME_1_DIV_15,    1046,  1066,  1024},
    {SettingValue::EXPOSURE_TIME_1_DIV_20,    1132,  1151,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_24,    1174,  none,  1152},
    {SettingValue::EXPOSURE_TIME_1_DIV_25,    1211,  1237,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_30,    1303,  1322,  1280},
    {SettingValue::EXPOSURE_TIME_1_DIV_40,    1388,  1407,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_45,    1431,  none,  1408},
    {SettingValue::EXPOSURE_TIME_1_DIV_50,    1468,  1493,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_60,    1559,  1578,  1536},
    {SettingValue::EXPOSURE_TIME_1_DIV_80,    1645,  1663,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_90,    1687,  none,  1664},
    {SettingValue::EXPOSURE_TIME_1_DIV_100,   1730,  1749,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_125,   1816,  1834,  1792},
    {SettingValue::EXPOSURE_TIME_1_DIV_160,   1901,  1919,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_180,   1944,  none,  1920},
    {SettingValue::EXPOSURE_TIME_1_DIV_200,   1987,  2005,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_250,   2072,  2090,  2048},
    {SettingValue::EXPOSURE_TIME_1_DIV_320,   2158,  2175,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_360,   2200,  none,  2176},
    {SettingValue::EXPOSURE_TIME_1_DIV_400,   2243,  2261,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_500,   2329,  2346,  2304},
    {SettingValue::EXPOSURE_TIME_1_DIV_640,   2414,  2431,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_750,   2457,  none,  2432},
    {SettingValue::EXPOSURE_TIME_1_DIV_800,   2500,  2517,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_1000,  2585,  2602,  2560},
    {SettingValue::EXPOSURE_TIME_1_DIV_1250,  2671,  2687,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_1500,  2713,  none,  2688},
    {SettingValue::EXPOSURE_TIME_1_DIV_1600,  2756,  2773,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_2000,  2842,  2858,  2816},
    {SettingValue::EXPOSURE_TIME_1_DIV_2500,  2927,  2943,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_3000,  2970,  none,  2944},
    {SettingValue::EXPOSURE_TIME_1_DIV_3200,  3013,  3029,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_4000,  3098,  3114,  3072},
    {SettingValue::EXPOSURE_TIME_1_DIV_5000,  3184,  3199,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_6400,  3269,  3285,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_8000,  3355,  3370,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_10000, 3440,  none,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_12500, 3526,  none,  none},
    {SettingValue::EXPOSURE_TIME_1_DIV_16000, 3611,  3626,  none},
    // clang-format on
};

// Extracts one column, chosen by the member pointer, and keeps the row order, so the result is
// sorted by rising raw value like the master table.
std::vector<ExposureTime> _familyTable(std::optional<int32_t> ExposureTimeRow::*family) {
    std::vector<ExposureTime> table;
    for (const auto& row : exposureTimeRows) {
        // Tests whether the optional holds a value, not whether that value is nonzero, so the ptp
        // entry 0 for 1 s is kept.
        if (const auto& propValue = row.*family) {
            table.push_back({row.value, *propValue});
        }
    }
    return table;
}

// Compares the enum's numbers, so it depends on the order of CameraModel. The range must cover the
// same models that getTableForCamera lists by name: a model inside it but missing from that switch
// would be searched in the ptp table with one-directional rounding.
bool _hasOwnTable(CameraModel model) {
    const auto number = static_cast<int32_t>(model);
    return number >= static_cast<int32_t>(CameraModel::KAVRO_ZEMPO) &&
           number <= static_cast<int32_t>(CameraModel::KAVRO_MULDEX);
}

} // namespace

// Filled during static initialization from a constexpr table that is ready before any of it runs.
// Initializers in other source files may run earlier than these and must not read them.
const std::vector<ExposureTime> orvan5ExposureTimes = _familyTable(&ExposureTimeRow::orvan5);
const std::vector<ExposureTime> nubrexExposureTimes = _familyTable(&ExposureTimeRow::nubrex);
const std::vector<ExposureTime> ptpExposureTimes = _familyTable(&ExposureTimeRow::ptp);

// Returns a reference to a table that lives as long as the program, so callers can hold on to it
// without copying.
const std::vector<ExposureTime>& getTableForCamera(CameraModel model) {
    switch (model) {
    case CameraModel::KAVRO_ZEMPO:
    case CameraModel::KAVRO_TEVU:
    case CameraModel::KAVRO_FESK: return orvan5ExposureTimes;
    case CameraModel::KAVRO_NUBREX:
    case CameraModel::KAVRO_GORVANTE:
    case CameraModel::KAVRO_MULDEX: return nubrexExposureTimes;
    // Any model not named above uses the ptp table.
    default: return ptpExposureTimes;
    }
}

// Rounds up to the next raw value in the table, which means towards the shorter time. With the
// orvan5 table, 100 skips 1 s (20) and stops at 4/5 s (106). A value below the first row gives the
// longest time, and one above the last row, such as 3612, gives UNKNOWN.
SettingValue lookupExposureValueOneDirection(const std::vector<ExposureTime>& table, int32_t propValue) {
    const auto found = std::find_if(table.begin(), table.end(),
                                    [propValue](const ExposureTime& row) { return row.propValue >= propValue; });
    return found == table.end() ? SettingValue::UNKNOWN : found->value;
}

// Picks the row with the smallest distance, whatever the table's order. No distance is too large,
// so 10000 still gives 1/4000 s (3072) from the ptp table; UNKNOWN comes only from an empty table.
SettingValue lookupExposureValueBothDirections(const std::vector<ExposureTime>& table, int32_t propValue) {
    SettingValue nearest = SettingValue::UNKNOWN;
    // 64-bit, so that the distance between any two 32-bit values fits.
    auto nearestDistance = std::numeric_limits<int64_t>::max();
    for (const auto& row : table) {
        // The first operand is widened before the subtraction, which makes the whole calculation
        // 64-bit; widening the finished difference would be too late.
        const auto distance = std::llabs(int64_t{row.propValue} - propValue);
        // Strictly smaller, so on a tie the earlier row wins, which is the longer time. With the
        // ptp table, 64 lies 64 away from both 1 s (0) and 3/4 s (128) and gives 1 s, while 65
        // gives 3/4 s.
        if (distance < nearestDistance) {
            nearest = row.value;
            nearestDistance = distance;
        }
    }
    return nearest;
}

// The same raw value can mean different times: 30 is 4/5 s on KAVRO_ZEMPO, where the next entry up
// is 106, but 1 s on a ptp model, where 0 is nearest.
SettingValue lookupExposureValue(CameraModel model, int32_t propValue) {
    if (_hasOwnTable(model)) {
        return lookupExposureValueOneDirection(getTableForCamera(model), propValue);
    }
    return lookupExposureValueBothDirections(ptpExposureTimes, propValue);
}

// The reverse lookup needs an exact match and does no rounding. It gives 0 when the model's family
// lacks the time, as with 1/3 s in the nubrex table. Values offered by generateExposureValueEnum
// for the same model are found, since both use the same table.
int32_t getExposureValuePropValue(CameraModel model, SettingValue value) {
    const auto& table = getTableForCamera(model);
    const auto found =
        std::find_if(table.begin(), table.end(), [value](const ExposureTime& row) { return row.value == value; });
    return found == table.end() ? 0 : found->propValue;
}

// Lists the model's times within raw bounds, both inclusive; an absent bound leaves that side
// open. `upper` limits the short times and `lower` the long ones, because raw values rise as times
// shrink. A ptp model with lower 0 and upper 512 offers 1/4, 1/3, 1/2, 3/4 and 1 s, in that order.
// If the bounds exclude every row, the list is empty.
std::vector<SettingValueInfo> generateExposureValueEnum(CameraModel model, std::optional<int32_t> upper,
                                                        std::optional<int32_t> lower) {
    std::vector<SettingValueInfo> offered;
    const auto& table = getTableForCamera(model);
    // Walks backwards because the tables start with the longest time, while the list is to start
    // with the shortest.
    for (auto row = table.rbegin(); row != table.rend(); ++row) {
        if ((!upper || row->propValue <= *upper) && (!lower || row->propValue >= *lower)) {
            offered.push_back({row->value, toString(row->value)});
        }
    }
    return offered;
}

} // namespace libkavro
