/*
 * Finds the camera model for a product name by walking a fixed table from the top and comparing
 * whole strings.
 */
#include "CameraNameLookup.h"

using libkavro::CameraModel;

// The model does not follow from the name, as "KAVRO RUVEL6" shows, so each camera needs its own
// row.
const std::vector<std::pair<std::string, CameraModel>> cameraNameLookup = {
    // clang-format off
    {"KAVRO TRODA",         CameraModel::KAVRO_TRODA},
    {"KAVRO TRODA7",        CameraModel::KAVRO_TRODA7},
    {"KAVRO RUVEL",         CameraModel::KAVRO_RUVEL},
    {"KAVRO RUVEL6",        CameraModel::KAVRO_TALVENIK},
    {"KAVRO RUVEL6-J",      CameraModel::KAVRO_TOMBUR},
    {"KAVRO ORVAN5",        CameraModel::KAVRO_ZEMPO},
    {"KAVRO ORVAN5 Skotan", CameraModel::KAVRO_TEVU},
    {"KAVRO ORVAN5-N",      CameraModel::KAVRO_FESK},
    {"KAVRO HESMO7",        CameraModel::KAVRO_NUBREX},
    {"KAVRO RUVEL7",        CameraModel::KAVRO_MULDEX},
    // clang-format on
};

std::optional<CameraModel> lookupCameraName(const std::string& productName) {
    for (const auto& [name, model] : cameraNameLookup) {
        // Some names begin others: a prefix match would take "KAVRO RUVEL6-J" for "KAVRO RUVEL".
        if (name == productName) {
            return model;
        }
    }
    return std::nullopt;
}
