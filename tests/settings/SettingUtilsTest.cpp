/*
 * Checks the lookups that tie the library's setting values to the rows of the settings database:
 * from a value to its type, from a type to its named values, and from a camera's protocol text to
 * a value, either exactly or by the nearest number. The fixture holds a database, and most tests
 * fetch a type's row through it and hand service and row to SettingUtils. One test walks the
 * library's own exposure-time and aperture tables and compares their numbering and names with the
 * database. The last test covers a service that no longer exists and a type row that was not
 * fetched.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include <gtest/gtest.h>

#include "settings/ApertureSteps.h"
#include "settings/ApertureValues.h"
#include "settings/ExposureTimes.h"
#include "settings/SettingUtils.h"
#include "support/SettingsDbFixture.h"

using namespace libkavro;

namespace {

class SettingUtilsTest : public ::testing::Test {
protected:
    PObject typeRow(SettingType type) {
        PObject row(service, TABLE_NAME_SETTING_TYPES);
        row.fetchByKey(dbapi::Value(static_cast<int>(type)));
        return row;
    }

    // Reduces the answer to its value, so that the table of cases can compare it with a plain
    // expected value; empty means that no row was found.
    std::optional<SettingValue> lookup(SettingType type, const std::string& column, const std::string& protocolValue,
                                       bool nearest) {
        auto row = typeRow(type);
        const auto found = SettingUtils::lookupSettingValue(service, row, column, protocolValue, nearest);
        return found ? std::optional(found->value) : std::nullopt;
    }

    // Every value of `type` with its name in the database.
    std::map<SettingValue, std::string> databaseNames(SettingType type) {
        auto row = typeRow(type);
        std::map<SettingValue, std::string> names;
        // The name column serves as the value column here. Rows with nothing in the chosen column
        // are left out, so this choice also lists values that have a name but no protocol value.
        for (const auto& info : SettingUtils::generateEnumValues(service, row, COL_XOV_NAME)) {
            names.emplace(info.value, info.name);
        }
        return names;
    }

    // Must stay above `service`, which is initialised from it: members are initialised in the
    // order of their declaration.
    kavro_test::SettingsDb db;
    std::shared_ptr<DbServiceImpl> service = db.service;
};

std::string _upper(std::string text) {
    // The parameter is an unsigned char because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

TEST_F(SettingUtilsTest, SettingTypeOfAValue) {
    // Several cases sit on both sides of a border between types: 11 is still an exposure program
    // and 12 a white balance, 351 an orientation and 352 an aperture. Zero and negative values
    // belong to no type.
    const std::pair<int, std::optional<SettingType>> cases[] = {
        {0, std::nullopt},
        {-1, std::nullopt},
        {1, SettingType::EXPOSURE_PROGRAM},
        {11, SettingType::EXPOSURE_PROGRAM},
        {12, SettingType::WHITE_BALANCE},
        {220, SettingType::EXPOSURE_TIME},
        {351, SettingType::ORIENTATION},
        {352, SettingType::APERTURE},
        {783, SettingType::COPYRIGHT},
        {784, SettingType::CONTENT_AUTHENTICITY}, // not the two types without values that share its offset
        {796, SettingType::LTM_STRENGTH},
    };
    for (const auto& [value, type] : cases) {
        EXPECT_EQ(SettingUtils::lookupSettingTypeFromValue(service, static_cast<SettingValue>(value)), type) << value;
    }
}

// The library's exposure-time and aperture tables use the database's numbering: each value is a row of its
// setting's table, under the same name (the database writes minutes with a small m).
TEST_F(SettingUtilsTest, EveryTableValueIsNamedInTheDatabase) {
    std::vector<SettingValue> exposureTimes;
    for (const auto* table : {&orvan5ExposureTimes, &nubrexExposureTimes, &ptpExposureTimes}) {
        for (const auto& row : *table) {
            exposureTimes.push_back(row.value);
        }
    }
    std::vector<SettingValue> apertures;
    for (const auto* table : {&avToFnumberV1, &avToFnumberV2}) {
        for (const auto& row : *table) {
            apertures.push_back(row.value);
        }
    }
    // The step lists may repeat values of the f-number tables; such a value is merely checked
    // again.
    for (const auto* steps :
         {&ApertureSteps::ipptFullSteps, &ApertureSteps::ipptHalfSteps, &ApertureSteps::ipptThirdSteps,
          &ApertureSteps::eppnHalfSteps, &ApertureSteps::eppnThirdSteps}) {
        apertures.insert(apertures.end(), steps->begin(), steps->end());
    }
    const std::pair<SettingType, const std::vector<SettingValue>*> groups[] = {
        {SettingType::EXPOSURE_TIME, &exposureTimes},
        {SettingType::APERTURE, &apertures},
    };
    for (const auto& [type, values] : groups) {
        const auto names = databaseNames(type);
        for (const auto value : *values) {
            EXPECT_EQ(SettingUtils::lookupSettingTypeFromValue(service, value), type) << value;
            const auto name = names.find(value);
            // Stops the test when the name is missing, because the next line dereferences the
            // iterator.
            ASSERT_NE(name, names.end()) << value;
            EXPECT_EQ(_upper(name->second), toString(value));
        }
    }
}

TEST_F(SettingUtilsTest, EnumValuesAreTheRowsWithAValueInTheColumn) {
    auto sensitivity = typeRow(SettingType::SENSITIVITY);
    const auto values = SettingUtils::generateEnumValues(service, sensitivity, COL_IPPT_VALUE);
    ASSERT_EQ(values.size(), 77u); // 83 rows; no ippt value for AUTO_LOCK, INTELLIGENT, 56, 12800, 25600, 51200
    EXPECT_EQ(values.front(), (SettingValueInfo{SettingValue::SENSITIVITY_AUTO, "SENSITIVITY_AUTO"}));
    EXPECT_EQ(values[1].value, SettingValue::SENSITIVITY_50);
    EXPECT_EQ(values.back().value, SettingValue::SENSITIVITY_400000);
    // Four of the six values without a protocol value are looked for by name; the count of 77 = 83
    // - 6 above accounts for the others.
    for (const auto missing : {SettingValue::SENSITIVITY_AUTO_LOCK, SettingValue::SENSITIVITY_56,
                               SettingValue::SENSITIVITY_12800, SettingValue::SENSITIVITY_51200}) {
        EXPECT_TRUE(std::none_of(values.begin(), values.end(), [missing](const SettingValueInfo& info) {
            return info.value == missing;
        })) << missing;
    }
    EXPECT_TRUE(
        std::is_sorted(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.value < b.value; }));
}

TEST_F(SettingUtilsTest, LookupSettingValue) {
    struct Case {
        SettingType type;
        std::string column;
        std::string protocolValue;
        // False accepts an exact match alone; true falls back to the row whose number is closest.
        bool nearest;
        std::optional<SettingValue> expected;
    };
    // With nearest set, 266 gives 280, which is 14 away, and not 250, which is 16 away. A number
    // above the last row gives the last row, but text that is no number or does not fit in 32 bits
    // finds nothing. The lowest 32-bit number also finds nothing, although it fits. A trailing
    // space does no harm: "3200 " gives 3200.
    const Case cases[] = {
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "3200", false, SettingValue::SENSITIVITY_3200},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "0", false, SettingValue::SENSITIVITY_AUTO},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "265", false, std::nullopt},
        // Nearest: 250 and 280 lie equally near 265, and the first row wins.
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "265", true, SettingValue::SENSITIVITY_250},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "266", true, SettingValue::SENSITIVITY_280},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "9999999", true, SettingValue::SENSITIVITY_400000},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "abc", true, std::nullopt},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "", true, std::nullopt},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "99999999999", true, std::nullopt},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "-2147483648", true, std::nullopt},
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "3200 ", true, SettingValue::SENSITIVITY_3200},
        // A camera's text cannot change the query: quotes are part of the value.
        {SettingType::SENSITIVITY, COL_IPPT_VALUE, "1' OR '1'='1", false, std::nullopt},
        {SettingType::SENSITIVITY, COL_EPXT_VALUE, "x' OR epxt_value = 'Auto", false, std::nullopt},
        {SettingType::SENSITIVITY, COL_EPXT_VALUE, "Auto", false, SettingValue::SENSITIVITY_AUTO},
        // Text column: the nearest row by the integer its text begins with; "Auto" has none and is skipped.
        {SettingType::WHITE_BALANCE_COLOR_TEMPERATURE, COL_EPXT_VALUE, "2200", false,
         SettingValue::WHITE_BALANCE_COLOR_TEMPERATURE_2200},
        {SettingType::WHITE_BALANCE_COLOR_TEMPERATURE, COL_EPXT_VALUE, "2100", true,
         SettingValue::WHITE_BALANCE_COLOR_TEMPERATURE_2000},
        {SettingType::SENSITIVITY, COL_EPXT_VALUE, "0", true, SettingValue::SENSITIVITY_100},
        // Aperture ippt values that are not whole are read truncated.
        {SettingType::APERTURE, COL_IPPT_VALUE, "700", true, SettingValue::APERTURE_F_2_5},
        {SettingType::APERTURE, COL_IPPT_VALUE, "1536", false, SettingValue::APERTURE_F_8_0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookup(c.type, c.column, c.protocolValue, c.nearest), c.expected)
            << c.type << " " << c.column << " '" << c.protocolValue << "' nearest " << c.nearest;
    }
}

TEST_F(SettingUtilsTest, NearestAmongRowsWithAValue) {
    auto sensitivity = typeRow(SettingType::SENSITIVITY);
    const auto offset = sensitivity.getDataMap()[COL_XOV_FIRST_VALUE_OFFSET].int_value();
    // Pins the offset that the test for a gone service passes as a literal 99.
    EXPECT_EQ(offset, 99);
    // Without a row for 12800 in this column the closest is 12500, 300 away; the answer carries
    // the name of the row found, not of the number asked for.
    const auto nearest = SettingUtils::findNearestSettingValue(service, sensitivity, offset, 12800, COL_IPPT_VALUE);
    ASSERT_TRUE(nearest);
    EXPECT_EQ(nearest->value, SettingValue::SENSITIVITY_12500); // 12800 itself has no ippt value
    EXPECT_EQ(nearest->name, "SENSITIVITY_12500");
    EXPECT_EQ(SettingUtils::findNearestSettingValue(service, sensitivity, offset, std::numeric_limits<int32_t>::min(),
                                                    COL_IPPT_VALUE),
              std::nullopt);
}

TEST_F(SettingUtilsTest, GoneServiceOrEmptyTypeRowAnswersEmpty) {
    auto sensitivity = typeRow(SettingType::SENSITIVITY);
    // A default-constructed weak pointer is expired from the start, so it acts as a service
    // already destroyed. The type row was fetched through the living one, which leaves the passed
    // service as the one thing missing.
    const std::weak_ptr<DbService> gone;
    EXPECT_EQ(SettingUtils::lookupSettingTypeFromValue(gone, SettingValue::SENSITIVITY_AUTO), std::nullopt);
    EXPECT_TRUE(SettingUtils::generateEnumValues(gone, sensitivity, COL_IPPT_VALUE).empty());
    EXPECT_EQ(SettingUtils::findNearestSettingValue(gone, sensitivity, 99, 100, COL_IPPT_VALUE), std::nullopt);
    EXPECT_EQ(SettingUtils::lookupSettingValue(gone, sensitivity, COL_IPPT_VALUE, "100", true), std::nullopt);

    // The reverse case: the service lives, but the row was created without a fetch and has no data
    // about a type.
    PObject empty(service, TABLE_NAME_SETTING_TYPES);
    EXPECT_EQ(SettingUtils::lookupSettingValue(service, empty, COL_IPPT_VALUE, "100", true), std::nullopt);
}

} // namespace
