#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Enums.h"

// The USB product names of the cameras the tether program connects, with their models, in lookup order. Built
// before main and never changed, so it may be read from any thread without a lock.
extern const std::vector<std::pair<std::string, libkavro::CameraModel>> cameraNameLookup;

// The model of the camera whose product name equals `productName` exactly (case-sensitive, no trimming); no value
// for any other device, which the tether program then leaves alone.
std::optional<libkavro::CameraModel> lookupCameraName(const std::string& productName);
