#pragma once

#include "foundation/IPPTSerialization.h"

#include <cstdint>
#include <functional>
#include <span>

namespace libkavro {

// One element of the camera's object property list: which object, which property, and its value.
struct ObjectPropertyElement {
    uint32_t handle = 0;
    uint16_t code = 0;
    uint16_t dataType = 0;
    IPPTRawValue value{};
};

// Reads an object property list (u32 count, then per element a u32 handle, u16 code, u16 data type and the
// value) and hands each element to `apply` in order (which may move its value out); answers the number of distinct
// handles read.
//
// Every byte is read bounded: a list shorter than 4 bytes is refused, and an element cut short or of a data type
// the value reader does not know ends the list with an ERROR; the elements before it stay applied. The count
// reserves nothing, so a count beyond the bytes costs nothing.
size_t decodeObjectPropertyList(std::span<const uint8_t> bytes,
                                const std::function<void(ObjectPropertyElement&)>& apply);

} // namespace libkavro
