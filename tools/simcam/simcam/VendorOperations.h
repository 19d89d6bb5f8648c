#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simcam/Camera.h"

// The vendor operations of a camera connection: the vendor session, the keep-alive, the lens parameters, the
// network credentials and the firmware upload.
namespace simcam {

namespace vop {
constexpr uint16_t GetLensParameter = 0x9003;
constexpr uint16_t KAOpenSession = 0x9005;
constexpr uint16_t KACloseSession = 0x9006;
constexpr uint16_t KAKeepSessionActive = 0x901D;
constexpr uint16_t KAFirmwareUpdate = 0x9027;
constexpr uint16_t KaGetCredentials = 0x902E;
constexpr uint16_t KaGetWifiCredentials = 0x903A;
} // namespace vop

// The one parameter KAOpenSession and KACloseSession accept; anything else is refused with InvalidParameter.
constexpr uint32_t VendorSessionParameter = 0x4B56;

// The credentials dataset: a flag byte at `flagOffset` (1 for KaGetWifiCredentials, 2 for KaGetCredentials),
// two texts in fixed fields of 32 and 64 bytes at 4 and 36, then `extra` as a PTP string at 100.
std::vector<uint8_t> credentialsDataset(size_t flagOffset, bool flag, const std::string& first,
                                        const std::string& second, const std::string& extra);

// Registers the vendor operations on the camera. The lens and credentials operations answer the bytes scripted
// in `CameraState::vendorData` under their code, else a default dataset. KAFirmwareUpdate (phase, file size)
// checks a 100-byte header in phase 0 (refused as `CameraState::firmwareRefusal` scripts) and takes the whole
// image in phase 1, after a taken header and only at the announced size, keeping its MD5.
void registerVendorOperations(Camera& camera);

} // namespace simcam
