#include <cctype>
#include <map>

#include <gtest/gtest.h>

#include "SettingValueTexts.h"
#include "settings/SettingUtils.h"
#include "support/SettingsDbFixture.h"

using namespace libkavro;

namespace {

// Letters upper-cased, digits kept, blanks and underscores dropped: "White Set 1" and "WHITE_SET1" both give
// "WHITESET1".
std::string _letters(const std::string& text) {
    std::string kept;
    for (const unsigned char c : text) {
        if (std::isalnum(c)) {
            kept += static_cast<char>(std::toupper(c));
        }
    }
    return kept;
}

// The host text a database value name calls for.
std::string _expectedText(SettingType type, const std::string& name) {
    if (name.ends_with("_AUTO")) {
        return "Auto";
    }
    switch (type) {
    case SettingType::SENSITIVITY: return name.substr(std::string("SENSITIVITY_").size());
    case SettingType::APERTURE: { // APERTURE_F_a_b: "a.b" below f/10, "a" from f/10 on
        const auto f = name.substr(std::string("APERTURE_F_").size());
        const auto whole = f.substr(0, f.find('_'));
        return std::stoi(whole) < 10 ? whole + "." + f.substr(f.find('_') + 1) : whole;
    }
    default: return name.substr(std::string("WHITE_BALANCE_").size());
    }
}

} // namespace

// Every host text belongs to a white-balance, sensitivity or aperture row of the database and says what the row's
// name says.
TEST(SettingValueTextsDb, EveryTextAgreesWithItsDatabaseRow) {
    const kavro_test::SettingsDb db;
    const auto& service = db.service;
    std::map<SettingType, std::map<SettingValue, std::string>> names;
    for (const auto type : {SettingType::WHITE_BALANCE, SettingType::SENSITIVITY, SettingType::APERTURE}) {
        PObject row(service, TABLE_NAME_SETTING_TYPES);
        row.fetchByKey(dbapi::Value(static_cast<int>(type)));
        for (const auto& info : SettingUtils::generateEnumValues(service, row, COL_XOV_NAME)) {
            names[type].emplace(info.value, info.name);
        }
    }
    // The database spells these two names its own way.
    const std::map<std::string, std::string> spelledApart = {
        {"WHITE_BALANCE_FLOURESCENT_WARM", "Fluorescent Warm"},
        {"WHITE_BALANCE_FLOURESCENT_COLD", "Fluorescent Cool"},
    };

    ASSERT_EQ(settingValueTexts.size(), 165u);
    for (const auto& [value, text] : settingValueTexts) {
        SCOPED_TRACE(text);
        const auto type = SettingUtils::lookupSettingTypeFromValue(service, value);
        ASSERT_TRUE(type && names.contains(*type)) << value;
        const auto name = names[*type].find(value);
        ASSERT_NE(name, names[*type].end()) << value;
        if (const auto apart = spelledApart.find(name->second); apart != spelledApart.end()) {
            EXPECT_EQ(text, apart->second);
        } else if (*type == SettingType::WHITE_BALANCE) {
            EXPECT_EQ(_letters(text), _letters(_expectedText(*type, name->second))) << name->second;
        } else {
            EXPECT_EQ(text, _expectedText(*type, name->second));
        }
    }
}
