#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace libkavro {

// A camera setting in the library's neutral vocabulary, whatever the camera's protocol. The value is the setting's
// row number (xov_type) in the settings database's setting_types table; 0 names no setting.
enum class SettingType : int32_t {
#define KAVRO_SETTING_TYPE(name, number) name = number,
#include "foundation/SettingTypeList.h"
#undef KAVRO_SETTING_TYPE
};

// Writes the enumerator's name; a number without a name writes "UNKNOWN".
std::ostream& operator<<(std::ostream& out, SettingType value);
std::string toString(SettingType value);

} // namespace libkavro
