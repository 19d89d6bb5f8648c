#pragma once

#include "foundation/Enums.h"
#include "foundation/SettingType.h"

#include <cstdint>
#include <unordered_map>

namespace libkavro {

// What the vendor-PTP event handling makes of a camera's DevicePropChanged: the library event that stands for
// a change of each device property the library follows.
extern const std::unordered_map<uint16_t, EventType> propCodeToEventType;

// The cached setting that a library event of a changed property stands for, and that is then read again.
extern const std::unordered_map<EventType, SettingType> eventTypeToSettingType;

} // namespace libkavro
