#pragma once

#include "foundation/Enums.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

// The camera names every file by a 32-bit object handle that packs three things: the storage in bits 28-31,
// the media object's id in bits 4-27 (shared by every file of one shot, on every storage) and the file's
// format in bits 0-3. These read them back; any 32-bit value is accepted.

// GetObjectHandles' storage argument for every storage.
constexpr uint32_t AllStorages = 0xFFFFFFFF;

// Bits 4-27.
uint32_t getObjectIdFromHandleAsInt(uint32_t handle);
// The catalogue key of the handle's media object: "0x" and the id in lower-case hexadecimal without leading
// zeros (handle 0x80012342 gives "0x1234").
std::string getObjectIdFromHandleAsString(uint32_t handle);
// CF_CARD, SD_CARD or INTERNAL by the top four bits; empty for any other value.
std::optional<CameraStorage> getStorageTypeFromHandle(uint32_t handle);
// FULL_SIZE_DNG, FULL_SIZE_JPG or VIDEO by the low four bits; 8 is VIDEO only on the models that number video
// files so. Empty when the bits name no format for `model`.
std::optional<FileFormat> getFileFormatFromHandle(uint32_t handle, CameraModel model);

// The handles of a GetObjectHandles answer: a u32 count and exactly that many u32 handles, little-endian. Empty,
// with an ERROR, when the answer is shorter than 4 bytes or its size does not hold the count exactly.
std::optional<std::vector<uint32_t>> decodeObjectHandleList(std::span<const uint8_t> data);

} // namespace libkavro
