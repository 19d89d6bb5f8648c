#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Logging.h"
#include "foundation/SettingValue.h"

#include <vector>

namespace libkavro {

// The orientation values with the names the library offers for them.
inline const std::vector<SettingValueInfo> settingOrientationValues{
    {SettingValue::ORIENTATION_TOP, "OrientationTop"},
    {SettingValue::ORIENTATION_RIGHT, "OrientationRight"},
    {SettingValue::ORIENTATION_BOTTOM, "OrientationBottom"},
    {SettingValue::ORIENTATION_LEFT, "OrientationLeft"},
};

} // namespace libkavro
