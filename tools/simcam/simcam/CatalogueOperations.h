#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "simcam/Camera.h"

// The object property lists of the camera's catalogue: the vendor's paged KAGetObjectPropList and the standard
// GetObjectPropList of one object.
namespace simcam {

namespace vop {
constexpr uint16_t KAGetObjectPropList = 0x9037;
constexpr uint16_t GetObjectPropList = 0x9805;
} // namespace vop

// Misbehaviour of the paged list, read by its handler under the camera's lock: set it before the host lists.
struct CatalogueScript {
    // Every page names this as the next handle, as a camera that repeats itself.
    std::optional<uint32_t> repeatNextHandle;
    // Every page answers these response parameters in place of its own.
    std::optional<std::vector<uint32_t>> params;
    // For this many pages each names a next handle never named before (made up, past every object), then 0: a
    // list that does not end by itself. A made-up handle lists from the first object again.
    std::optional<unsigned> freshNextPages;
    // Every page lists from the first object, whatever handle it was asked for.
    bool listFromStart = false;
    // Every page answers this as the number of objects still to come.
    std::optional<uint32_t> remaining;
    // GetObjectHandles names this many JPG handles the camera does not have after its own.
    uint32_t extraHandles = 0;
};

// One element of an object property list: an object's handle and one of its properties.
struct ListedProperty {
    uint32_t handle = 0;
    ObjectProperty property;
};

// The camera's object property list: a u32 element count, then per element the handle, the code, the data type and
// the value. The one encoder of every list the camera answers.
std::vector<uint8_t> encodeObjectPropertyList(const std::vector<ListedProperty>& elements);

// The object property list of the objects: a u32 element count, then per property the object's handle, the
// code, the data type and the value. Each object lists ObjectFileName and DateCreated (when set), ObjectSize, Width
// and Height (when not 0), then `ObjectEntry::properties`.
std::vector<uint8_t> objectPropertyList(const std::vector<const ObjectEntry*>& objects);

// Registers both operations. KAGetObjectPropList(first handle, count, ...) lists the objects at vendor handles
// (storage nibble 4, 8 or 0xC) in handle order from the first handle (0: from the start), `count` of them (0 means
// 50), and answers the next handle (0 when none is left) and the number of objects after the page.
// GetObjectPropList(handle, ...) lists the one object, InvalidObjectHandle for an unknown handle. With
// `extraHandles`, wraps GetObjectHandles.
void registerCatalogueOperations(Camera& camera, std::shared_ptr<const CatalogueScript> script = nullptr);

} // namespace simcam
