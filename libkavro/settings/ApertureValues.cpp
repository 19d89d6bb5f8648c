/*
 * Translates between a camera's raw aperture numbers and the f-number settings, in both
 * directions. One list of rows holds the raw ranges of two table versions side by side; at
 * start-up it is split into two lookup tables, one for each version. Both lookups first pick the
 * table by camera model and then scan it from the top for the first match. Reading maps a whole
 * range of raw numbers to one f-number, while writing yields a single raw number for it, so a raw
 * number does not always survive the trip there and back.
 */
#include "settings/ApertureValues.h"

#include <fmt/format.h>

#include "foundation/Formatters.h"
#include "foundation/Logging.h"
#include "settings/SettingTables.h"

namespace libkavro {
namespace {

using setting_tables::none;

// Both ends belong to the range. The raw numbers start below zero (-23 in V1, -19 in V2), so the
// type must be signed; the highest, 2773, fits easily in 16 bits.
struct AvRange {
    int16_t min;
    int16_t max;
};

// Every f-number either table knows, with its raw range in each table where it has one.
struct ApertureRow {
    SettingValue value;
    // An empty optional means that this version does not know the f-number: it is then neither
    // reported for a raw number nor found when setting it.
    std::optional<AvRange> v1;
    std::optional<AvRange> v2;
};

constexpr ApertureRow apertureRows[] = {
    //                              V1                   V2
    // clang-format off
    {SettingValue::APERTURE_F_1_0,  AvRange{-23, 49},    AvRange{-19, 41}},
    {SettingValue::APERTURE_F_1_1,  AvRange{50, 115},    AvRange{42, 105}},
    {SettingValue::APERTURE_F_1_2,  AvRange{116, 176},   AvRange{106, 149}},
    {SettingValue::APERTURE_F_1_3,  AvRange{177, 232},   AvRange{150, 213}},
    {SettingValue::APERTURE_F_1_4,  AvRange{233, 284},   AvRange{214, 277}},
    {SettingValue::APERTURE_F_1_5,  AvRange{285, 333},   AvRange{278, 319}},
    {SettingValue::APERTURE_F_1_6,  AvRange{334, 378},   AvRange{320, 361}},
    {SettingValue::APERTURE_F_1_7,  AvRange{379, 421},   AvRange{362, 405}},
    {SettingValue::APERTURE_F_1_8,  AvRange{422, 462},   AvRange{406, 450}},
    {SettingValue::APERTURE_F_1_9,  AvRange{463, 500},   AvRange{451, 492}},
    {SettingValue::APERTURE_F_2_0,  AvRange{501, 537},   AvRange{493, 529}},
    {SettingValue::APERTURE_F_2_1,  AvRange{538, 572},   AvRange{530, 571}},
    {SettingValue::APERTURE_F_2_2,  AvRange{573, 605},   AvRange{572, 605}},
    {SettingValue::APERTURE_F_2_3,  AvRange{606, 637},   AvRange{606, 627}},
    {SettingValue::APERTURE_F_2_4,  AvRange{638, 667},   AvRange{628, 661}},
    {SettingValue::APERTURE_F_2_5,  AvRange{668, 697},   AvRange{662, 694}},
    {SettingValue::APERTURE_F_2_6,  AvRange{698, 725},   AvRange{695, 719}},
    {SettingValue::APERTURE_F_2_7,  AvRange{726, 752},   AvRange{720, 750}},
    {SettingValue::APERTURE_F_2_8,  AvRange{753, 778},   AvRange{751, 776}},
    {SettingValue::APERTURE_F_2_9,  AvRange{779, 804},   AvRange{777, 798}},
    {SettingValue::APERTURE_F_3_0,  AvRange{805, 828},   AvRange{799, 823}},
    {SettingValue::APERTURE_F_3_1,  AvRange{829, 852},   AvRange{824, 843}},
    {SettingValue::APERTURE_F_3_2,  AvRange{853, 875},   AvRange{844, 866}},
    {SettingValue::APERTURE_F_3_3,  AvRange{876, 885},   AvRange{867, 888}},
    {SettingValue::APERTURE_F_3_4,  AvRange{886, 895},   AvRange{889, 917}},
    {SettingValue::APERTURE_F_3_5,  AvRange{896, 939},   AvRange{918, 942}},
    {SettingValue::APERTURE_F_3_6,  AvRange{940, 960},   AvRange{943, 955}},
    {SettingValue::APERTURE_F_3_7,  AvRange{961, 980},   AvRange{956, 975}},
    {SettingValue::APERTURE_F_3_8,  AvRange{981, 999},   AvRange{976, 995}},
    {SettingValue::APERTURE_F_3_9,  AvRange{1000, 1018}, AvRange{996, 1014}},
    {SettingValue::APERTURE_F_4_0,  AvRange{1019, 1036}, AvRange{1015, 1032}},
    {SettingValue::APERTURE_F_4_1,  AvRange{1037, 1054}, AvRange{1033, 1050}},
    {SettingValue::APERTURE_F_4_2,  AvRange{1055, 1072}, AvRange{1051, 1068}},
    {SettingValue::APERTURE_F_4_3,  AvRange{1073, 1089}, AvRange{1069, 1085}},
    {SettingValue::APERTURE_F_4_4,  AvRange{1090, 1106}, AvRange{1086, 1100}},
    {SettingValue::APERTURE_F_4_5,  AvRange{1107, 1122}, AvRange{1101, 1117}},
    {SettingValue::APERTURE_F_4_6,  AvRange{1123, 1138}, AvRange{1118, 1134}},
    {SettingValue::APERTURE_F_4_7,  AvRange{1139, 1151}, AvRange{1135, 1147}},
    {SettingValue::APERTURE_F_4_8,  AvRange{1152, 1169}, AvRange{1148, 1162}},
    {SettingValue::APERTURE_F_4_9,  AvRange{1170, 1184}, AvRange{1163, 1184}},
    {SettingValue::APERTURE_F_5_0,  AvRange{1185, 1199}, AvRange{1185, 1198}},
    {SettingValue::APERTURE_F_5_1,  AvRange{1200, 1213}, AvRange{1199, 1210}},
    {SettingValue::APERTURE_F_5_2,  AvRange{1214, 1227}, AvRange{1211, 1224}},
    {SettingValue::APERTURE_F_5_3,  AvRange{1228, 1241}, AvRange{1225, 1238}},
    {SettingValue::APERTURE_F_5_4,  AvRange{1242, 1255}, AvRange{1239, 1251}},
    {SettingValue::APERTURE_F_5_5,  AvRange{1256, 1268}, AvRange{1252, 1269}},
    {SettingValue::APERTURE_F_5_6,  AvRange{1269, 1281}, AvRange{1270, 1282}},
    {SettingValue::APERTURE_F_5_7,  AvRange{1282, 1294}, AvRange{1283, 1291}},
    {SettingValue::APERTURE_F_5_8,  AvRange{1295, 1307}, AvRange{1292, 1304}},
    {SettingValue::APERTURE_F_5_9,  AvRange{1308, 1319}, AvRange{1305, 1316}},
    {SettingValue::APERTURE_F_6_0,  AvRange{1320, 1332}, AvRange{1317, 1329}},
    {SettingValue::APERTURE_F_6_1,  AvRange{1333, 1344}, AvRange{1330, 1341}},
    {SettingValue::APERTURE_F_6_2,  AvRange{1345, 1356}, AvRange{1342, 1355}},
    {SettingValue::APERTURE_F_6_3,  AvRange{1357, 1367}, AvRange{1356, 1367}},
    {SettingValue::APERTURE_F_6_4,  AvRange{1368, 1379}, AvRange{1368, 1376}},
    {SettingValue::APERTURE_F_6_5,  AvRange{1380, 1390}, AvRange{1377, 1387}},
    {SettingValue::APERTURE_F_6_6,  AvRange{1391, 1401}, AvRange{1388, 1398}},
    {SettingValue::APERTURE_F_6_7,  AvRange{1402, 1407}, AvRange{1399, 1406}},
    {SettingValue::APERTURE_F_6_8,  AvRange{1408, 1423}, AvRange{1407, 1420}},
    {SettingValue::APERTURE_F_6_9,  AvRange{1424, 1434}, AvRange{1421, 1431}},
    {SettingValue::APERTURE_F_7_0,  AvRange{1435, 1444}, AvRange{1432, 1443}},
    {SettingValue::APERTURE_F_7_1,  AvRange{1445, 1455}, AvRange{1444, 1454}},
    {SettingValue::APERTURE_F_7_2,  AvRange{1456, 1465}, AvRange{1455, 1462}},
    {SettingValue::APERTURE_F_7_3,  AvRange{1466, 1475}, AvRange{1463, 1472}},
    {SettingValue::APERTURE_F_7_4,  AvRange{1476, 1485}, AvRange{1473, 1482}},
    {SettingValue::APERTURE_F_7_5,  AvRange{1486, 1495}, AvRange{1483, 1492}},
    {SettingValue::APERTURE_F_7_6,  AvRange{1496, 1504}, AvRange{1493, 1502}},
    {SettingValue::APERTURE_F_7_7,  AvRange{1505, 1514}, AvRange{1503, 1512}},
    {SettingValue::APERTURE_F_7_8,  AvRange{1515, 1523}, AvRange{1513, 1521}},
    {SettingValue::APERTURE_F_7_9,  AvRange{1524, 1533}, AvRange{1522, 1530}},
    {SettingValue::APERTURE_F_8_0,  AvRange{1534, 1542}, AvRange{1531, 1577}},
    {SettingValue::APERTURE_F_8_1,  AvRange{1543, 1551}, none},
    {SettingValue::APERTURE_F_8_2,  AvRange{1552, 1560}, none},
    {SettingValue::APERTURE_F_8_3,  AvRange{1561, 1569}, none},
    {SettingValue::APERTURE_F_8_4,  AvRange{1570, 1578}, none},
    {SettingValue::APERTURE_F_8_5,  AvRange{1579, 1586}, none},
    {SettingValue::APERTURE_F_8_6,  AvRange{1587, 1595}, none},
    {SettingValue::APERTURE_F_8_7,  AvRange{1596, 1603}, none},
    {SettingValue::APERTURE_F_8_8,  AvRange{1604, 1612}, none},
    {SettingValue::APERTURE_F_8_9,  AvRange{1613, 1620}, none},
    {SettingValue::APERTURE_F_9_0,  AvRange{1621, 1628}, AvRange{1578, 1641}},
    {SettingValue::APERTURE_F_9_1,  AvRange{1629, 1636}, none},
    {SettingValue::APERTURE_F_9_2,  AvRange{1637, 1644}, none},
    {SettingValue::APERTURE_F_9_3,  AvRange{1645, 1652}, none},
    {SettingValue::APERTURE_F_9_4,  AvRange{1653, 1660}, none},
    {SettingValue::APERTURE_F_9_5,  AvRange{1661, 1668}, AvRange{1642, 1685}},
    {SettingValue::APERTURE_F_9_6,  AvRange{1669, 1676}, none},
    {SettingValue::APERTURE_F_9_7,  AvRange{1677, 1683}, none},
    {SettingValue::APERTURE_F_9_8,  AvRange{1684, 1691}, none},
    {SettingValue::APERTURE_F_9_9,  AvRange{1692, 1698}, none},
    {SettingValue::APERTURE_F_10_0, AvRange{1699, 1748}, AvRange{1686, 1749}},
    {SettingValue::APERTURE_F_11_0, AvRange{1749, 1814}, AvRange{1750, 1833}},
    {SettingValue::APERTURE_F_12_0, AvRange{1815, 1875}, none},
    {SettingValue::APERTURE_F_13_0, AvRange{1876, 1931}, AvRange{1834, 1919}},
    {SettingValue::APERTURE_F_14_0, AvRange{1932, 1983}, AvRange{1920, 2005}},
    {SettingValue::APERTURE_F_15_0, AvRange{1984, 2032}, none},
    {SettingValue::APERTURE_F_16_0, AvRange{2033, 2078}, AvRange{2006, 2089}},
    {SettingValue::APERTURE_F_17_0, AvRange{2079, 2121}, none},
    {SettingValue::APERTURE_F_18_0, AvRange{2122, 2161}, AvRange{2090, 2153}},
    {SettingValue::APERTURE_F_19_0, AvRange{2162, 2200}, AvRange{2154, 2197}},
    {SettingValue::APERTURE_F_20_0, AvRange{2201, 2237}, AvRange{2198, 2261}},
    {SettingValue::APERTURE_F_21_0, AvRange{2238, 2272}, none},
    {SettingValue::APERTURE_F_22_0, AvRange{2273, 2305}, AvRange{2262, 2345}},
    {SettingValue::APERTURE_F_23_0, AvRange{2306, 2337}, none},
    {SettingValue::APERTURE_F_24_0, AvRange{2338, 2367}, none},
    {SettingValue::APERTURE_F_25_0, AvRange{2368, 2397}, AvRange{2346, 2409}},
    {SettingValue::APERTURE_F_26_0, AvRange{2398, 2425}, none},
    {SettingValue::APERTURE_F_27_0, AvRange{2426, 2452}, AvRange{2410, 2453}},
    {SettingValue::APERTURE_F_28_0, AvRange{2453, 2478}, none},
    {SettingValue::APERTURE_F_29_0, AvRange{2479, 2504}, AvRange{2454, 2517}},
    {SettingValue::APERTURE_F_30_0, AvRange{2505, 2528}, none},
    {SettingValue::APERTURE_F_31_0, AvRange{2529, 2552}, none},
    {SettingValue::APERTURE_F_32_0, AvRange{2553, 2575}, AvRange{2518, 2601}},
    {SettingValue::APERTURE_F_36_0, none,                AvRange{2602, 2665}},
    {SettingValue::APERTURE_F_38_0, none,                AvRange{2666, 2708}},
    {SettingValue::APERTURE_F_40_0, none,                AvRange{2709, 2773}},
    // clang-format on
};

// Builds the table of one version; the pointer to member selects which column of the rows to read,
// so both versions share this loop. Row order is kept, and rows without a range in that column are
// left out: f/8.1 gives {1543, 1551, f/8.1} for `v1` and nothing for `v2`.
std::vector<ApexToFnumber> _rangeTable(std::optional<AvRange> ApertureRow::*version) {
    std::vector<ApexToFnumber> table;
    for (const auto& row : apertureRows) {
        if (const auto& range = row.*version) {
            table.push_back({range->min, range->max, row.value});
        }
    }
    return table;
}

// The choice matters because the same raw number can mean different f-numbers: 1550 is f/8.1 in V1
// but f/8.0 in V2, and 2600 is unknown in V1 but f/32 in V2. Returns a reference to a table that
// lives as long as the program, so nothing is copied per lookup.
const std::vector<ApexToFnumber>& _getTableForCamera(CameraModel model) {
    switch (model) {
    case CameraModel::KAVRO_TALVENIK:
    case CameraModel::KAVRO_TOMBUR:
    case CameraModel::KAVRO_NUBREX:
    case CameraModel::KAVRO_GORVANTE:
    case CameraModel::KAVRO_MULDEX: return avToFnumberV2;
    // A model not listed above gets V1 without any message, so a new camera that uses the V2
    // ranges must be added to the cases.
    default: return avToFnumberV1;
    }
}

} // namespace

// Filled during dynamic initialisation. `apertureRows` is constexpr and therefore ready before
// that, but a lookup called from another file's static initialiser could run before these two
// tables exist.
const std::vector<ApexToFnumber> avToFnumberV1 = _rangeTable(&ApertureRow::v1);
const std::vector<ApexToFnumber> avToFnumberV2 = _rangeTable(&ApertureRow::v2);

// Gives nullopt, without logging, for a raw number outside the table's ranges. For a V1 camera 760
// lies in 753 to 778 and gives f/2.8, whereas 2576 is past the last range and gives nullopt.
std::optional<SettingValue> lookupSettingValueFromApertureValue(CameraModel model, int64_t rawValue) {
    for (const auto& row : _getTableForCamera(model)) {
        // Compared at 64 bits without narrowing `rawValue` first, so a huge number cannot wrap
        // round into a valid range.
        if (row.avMin <= rawValue && rawValue <= row.avMax) {
            return row.value;
        }
    }
    return std::nullopt;
}

// The reverse lookup, for an f-number that is to be expressed as a raw number. The same setting
// can give different numbers by model: f/2.8 is 778 in V1 and 776 in V2.
std::optional<int32_t> lookupApertureValue(CameraModel model, SettingValue value) {
    for (const auto& row : _getTableForCamera(model)) {
        if (row.value == value) {
            // The upper end stands for the whole range. As it is inclusive and ranges do not
            // overlap, looking it up again with the same model returns the same f-number; a raw
            // 753 read as f/2.8 in V1, however, comes back as 778.
            return row.avMax;
        }
    }
    // Reached for settings that are not in the model's table, such as APERTURE_AUTO, or f/36 on a
    // V1 camera. The caller must handle the empty result, as no nearest f-number is substituted.
    logMessage(LogLevel::WARN, fmt::format("lookupApertureValue: could not find AV for {}", value), DefaultLogTag);
    return std::nullopt;
}

} // namespace libkavro
