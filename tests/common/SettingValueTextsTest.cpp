/*
 * Checks the lookup from number to text against a hand-picked table: a value with a text must give
 * exactly that text, and one without must give an empty optional.
 */
#include <gtest/gtest.h>

#include "SettingValueTexts.h"

using libkavro::SettingValue;

TEST(SettingValueTexts, Examples) {
    const std::pair<int, std::optional<std::string>> cases[] = {
        // clang-format off
        {100, "Auto"},  {12, "Auto"},  {352, "Auto"},   {152, "12800"}, {151, "12500"}, {153, std::nullopt},
        {429, "8.6"},   {430, "8.7"},  {442, "9.9"},    {443, "10"},    {465, "32"},    {353, "1.0"},
        {20, "Fluorescent Cool"},      {29, "White Set 4"},             {166, "51200"}, {103, "50"},
        {0, std::nullopt},             {13, std::nullopt},              {101, std::nullopt},
        {104, std::nullopt},           {167, std::nullopt},             {466, std::nullopt},
        {-1, std::nullopt},            {797, std::nullopt},
        // clang-format on
    };
    for (const auto& [value, text] : cases) {
        // The cast lets numbers outside the table, such as -1 and 797, reach the lookup too.
        EXPECT_EQ(lookupSettingValue(static_cast<SettingValue>(value)), text) << value;
    }
    EXPECT_EQ(settingValueTexts.size(), 165u);
}
