#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/SettingValue.h"

// The short texts the host shows for ISO sensitivity, white balance and aperture values: bare numbers without unit
// or prefix ("3200", "5.6", "22") and "Auto". Values without an entry have no text. Built before main and never
// changed, so it may be read from any thread without a lock.
extern const std::unordered_map<libkavro::SettingValue, std::string> settingValueTexts;

// A copy of the text for `value`, or no value.
std::optional<std::string> lookupSettingValue(libkavro::SettingValue value);
