/*
 * Checks that lookupCameraName() finds a model by its complete name and gives nothing for a text
 * that differs in case, spacing or length.
 */
#include <gtest/gtest.h>

#include "CameraNameLookup.h"

using libkavro::CameraModel;

TEST(CameraNameLookup, EveryRowIsFoundByItsOwnName) {
    // Adding a row to the table means raising this count.
    ASSERT_EQ(cameraNameLookup.size(), 10u);
    for (const auto& [name, model] : cameraNameLookup) {
        EXPECT_EQ(lookupCameraName(name), model) << name;
    }
}

TEST(CameraNameLookup, WholeNameCaseSensitive) {
    // The explicit length 12 keeps the NUL after the 11 characters of the name, so a comparison
    // stopping at the NUL would wrongly match.
    const std::pair<std::string, std::optional<CameraModel>> cases[] = {
        {"KAVRO RUVEL", CameraModel::KAVRO_RUVEL},
        {"KAVRO RUVEL6", CameraModel::KAVRO_TALVENIK},
        {"KAVRO RUVEL6-J", CameraModel::KAVRO_TOMBUR},
        {"KAVRO ORVAN5", CameraModel::KAVRO_ZEMPO},
        {"KAVRO ORVAN5 Skotan", CameraModel::KAVRO_TEVU},
        {"KAVRO HESMO7", CameraModel::KAVRO_NUBREX},
        {"", std::nullopt},
        {"kavro ruvel", std::nullopt},
        {"KAVRO RUVEL ", std::nullopt},
        {" KAVRO RUVEL", std::nullopt},
        {"KAVRO RUVEL7X", std::nullopt},
        {"KAVRO ORVAN4", std::nullopt},
        {std::string("KAVRO RUVEL\0", 12), std::nullopt},
    };
    for (const auto& [name, model] : cases) {
        EXPECT_EQ(lookupCameraName(name), model) << '"' << name << '"';
    }
}
