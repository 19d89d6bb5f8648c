#pragma once

#include "CameraAccess.h"
#include "foundation/CameraRecords.h"
#include "foundation/SettingValue.h"

#include <functional>
#include <optional>

// Reads the camera's EXPOSURE_PROGRAM setting; no value when it cannot be read.
using ExposureProgramReader = std::function<std::optional<libkavro::SettingResult>()>;

// Takes one picture with the current camera, the way its model needs: an autofocus press and release first (models 6
// and 13 outside manual focus), a burst (model 7 in a continuous drive mode), the bulb operation (the ORVAN5 family in
// the T bulb program) or InitiateCapture (the rest of that family), else the vendor release. Runs every operation
// synchronously on the calling thread; does nothing without a vendor-PTP connection. The images arrive later through
// the camera's RequestObjectTransfer events. Failures are logged only.
void runCaptureSequence(CameraAccess& cameraAccess, libkavro::SettingValue focusMode, libkavro::SettingValue driveMode,
                        const ExposureProgramReader& readExposureProgram);
