#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <fmt/ostream.h>

namespace libkavro {

// A camera setting in the library's neutral vocabulary, whatever the camera's protocol. The value is the setting's
// row number (xov_type) in the settings database's setting_types table; 0 names no setting.
enum class SettingType : int32_t {
    UNKNOWN = 0,
    EXPOSURE_PROGRAM = 1,
    WHITE_BALANCE = 2,
    WHITE_BALANCE_COLOR_TEMPERATURE = 3,
    EXPOSURE_SIMULATION = 4,
    SENSITIVITY = 5,
    EXPOSURE_COMPENSATION = 6,
    EXPOSURE_TIME = 7,
    DRIVE_MODE = 8,
    ORIENTATION = 9,
    APERTURE = 10,
    SCENE_MODE = 11,
    FILE_FORMAT = 12,
    IMAGE_RESOLUTION = 13,
    VIDEO_RESOLUTION = 14,
    EXPOSURE_METERING = 15,
    FOCUS_MODE = 16,
    FOCUS_SIZE = 17,
    MONOCHROME = 18,
    SENSITIVITY_AUTO_MAX = 19,
    SENSITIVITY_PUSH = 20,
    EXPOSURE_TIME_BULB_PRESET = 21,
    LIVE_VIEW_FOCUS_AID = 22,
    AUTOREVIEW_DURATION = 23,
    SENSITIVITY_AUTO_TIME = 24,
    AUTO_POWER_OFF = 25,
    SATURATION_JPEG = 26,
    QUALITY = 27,
    AUTO_FOCUS_MODE = 28,
    SHARPNESS = 29,
    CONTRAST = 30,
    AF_MODE = 31,
    TOUCH_AF = 32,
    TONING_HUE = 33,
    TONING_STRENGTH = 34,
    DIGITAL_ZOOM = 35,
    AUTO_POWER_OFF_SECONDS = 36,
    AUTO_DISPLAY_OFF_SECONDS = 37,
    DNG_RESOLUTION = 38,
    NOISE_REDUCTION_JPG = 39,
    SHUTTER_TYPE = 40,
    LONG_EXPOSURE_NOISE_REDUCTION = 41,
    PERSPECTIVE_CONTROL = 42,
    SELF_TIMER = 43,
    KAVRO_LOOK = 44,
    COLORMODE = 45,
    SENSOR_FORMAT = 46,
    COPYRIGHT = 47,
    COPYRIGHT_NAME = 48,
    COPYRIGHT_ARTIST = 49,
    CONTENT_AUTHENTICITY = 50,
    LUT_PREVIEW = 51,
    LUT_USAGE = 52,
    LTM_STRENGTH = 53,
};

// Writes the enumerator's name; a number without a name writes "UNKNOWN".
std::ostream& operator<<(std::ostream& out, SettingType value);
std::string toString(SettingType value);

} // namespace libkavro

template <>
struct fmt::formatter<libkavro::SettingType> : fmt::ostream_formatter {};
