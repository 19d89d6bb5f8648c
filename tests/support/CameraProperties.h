#pragma once

#include "simcam/Camera.h"

#include <cstdint>

namespace kavro_test {

// Gives the camera a property with `value` as its factory default and its current value, in place of one of that
// code.
void addProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value);
// Gives the camera a property with this value, or changes it, silently; what else it holds stays.
void setProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value);
// Sets a property's value as the camera itself would, announcing it with DevicePropChanged.
void changeProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value);

} // namespace kavro_test
