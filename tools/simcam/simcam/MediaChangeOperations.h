#pragma once

#include <cstdint>

#include "simcam/Camera.h"

// What changes the camera's media: the rating of objects (the vendor's over many handles, the standard object
// property of one), the vendor clock and the formatting of a storage. DeleteObject is a standard operation.
namespace simcam {

namespace op {
constexpr uint16_t FormatStore = 0x100F;
} // namespace op

namespace vop {
constexpr uint16_t KASetObjectPropRating = 0x9032;
constexpr uint16_t KASetDateTime = 0x9036;
constexpr uint16_t SetObjectPropValue = 0x9804;
} // namespace vop

// The object property that holds an object's rating (u16: 1 rated, 0 not).
constexpr uint16_t RatingProperty = 0xDC8A;

// Registers SetObjectPropValue(handle, property) taking the rating's u16, KASetDateTime (its data kept in
// `CameraState::vendorData` under its code) and FormatStore(storage id, file-system type), which removes every
// object of the storage (InvalidStorageID for an unknown one). With `vendorRating` also KASetObjectPropRating
// (rating) over the data's u32 array of handles, so that only then does the device info list it. A rating sets the
// objects' RatingProperty in their property lists; an unknown handle is refused with InvalidObjectHandle before
// anything changes.
void registerMediaChangeOperations(Camera& camera, bool vendorRating);

} // namespace simcam
