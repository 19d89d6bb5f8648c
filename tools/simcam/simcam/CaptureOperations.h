#pragma once

#include <cstdint>

#include "foundation/IPPTReleaseStages.h"
#include "simcam/Camera.h"

// What a tethering host uses to shoot and to fetch each new image: the vendor release, the bulb exposure and the
// standard InitiateCapture make objects as `CameraState::capture` scripts them and announce each with
// RequestObjectTransfer; GetObjectInfo, GetObject and GetThumb on TransferObjectHandle serve the oldest announced
// object, and the end-of-transfer operation retires it.
namespace simcam {

namespace op {
constexpr uint16_t GetThumb = 0x100A;
constexpr uint16_t InitiateCapture = 0x100E;
} // namespace op

namespace vop {
constexpr uint16_t KAReleaseStages = 0x9004;
constexpr uint16_t KAEndRequestObjectTransfer = 0x9007;
constexpr uint16_t KAControlBulbExposure = 0x9019;
} // namespace vop

// The stages KAReleaseStages accepts, as the library sends them; any other is refused with InvalidParameter.
namespace stage = libkavro::release_stage;

// The thumbnail GetThumb(handle, size code) answers when the object scripts none for the code
// (`ObjectEntry::thumbnails`): this many bytes made from the object's seed plus one.
constexpr uint32_t ThumbnailSize = 1024;

// One shot as the capture script makes it, each object announced with RequestObjectTransfer: what a release
// operation runs, and what the camera's own shutter button does while a host is tethered.
void shoot(CameraState& state);

// Registers the capture and transfer operations on the camera. The standard GetObjectInfo, GetObject and
// GetPartialObject resolve TransferObjectHandle themselves.
void registerCaptureOperations(Camera& camera);

} // namespace simcam
