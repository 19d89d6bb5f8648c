#pragma once

#include "foundation/Enums.h"

#include <string>
#include <vector>

namespace libkavro {

// What the device-info service learns about the connected camera when the connection is set up: made once,
// copied whole, never changed afterwards. The camera configuration reads `model` and `firmwareVersion`.
struct CameraModelDetails {
    CameraModel model = CameraModel::UNKNOWN;
    std::vector<ConnectionMethod> connectionMethods{};
    std::string modelName{};       // as the camera's device information names it
    std::string reservedText1{};   // stays empty
    std::string cameraName{};      // the name the connection was given
    std::string firmwareVersion{}; // without leading zeros in its number groups ("1.8.0", not "01.08.00")
    std::string reservedText2{};   // stays empty
    std::string serialNumber{};
    bool cableConnection = false;

    friend bool operator==(const CameraModelDetails&, const CameraModelDetails&) = default;
};

} // namespace libkavro
