#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace libkavro {

// One value of one setting, in a single running numbering over the values of all settings: a value's number is
// its setting type's first value offset plus its row number (xov_value, from 1) in the type's value table. The
// settings database computes the offsets from its creation script at every start, so the script's table order and
// row counts fix these numbers; code relies on them (EXPOSURE_TIME_AUTO 220, the orientations 348 to 351,
// APERTURE_AUTO 352, FILE_FORMAT_DNG_JPG 484, FOCUS_MODE_AF_CONTINUOUS 556, FOCUS_MODE_MF 557).
// 0 stands for no value. The setting types COPYRIGHT_NAME and COPYRIGHT_ARTIST own no values.
enum class SettingValue : int32_t {
#define KAVRO_SETTING_VALUE(name, number) name = number,
#include "foundation/SettingValueList.h"
#undef KAVRO_SETTING_VALUE
};

// Writes the enumerator's name; a number without a name writes "UNKNOWN".
std::ostream& operator<<(std::ostream& out, SettingValue value);
std::string toString(SettingValue value);

} // namespace libkavro
