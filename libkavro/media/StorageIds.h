#pragma once

#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "foundation/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace libkavro {

// A storage id holds the physical storage in its upper 16 bits and the logical one in its lower 16 bits; a logical
// storage of 0 is not available.

// The ids of a GetStorageIDs answer: a u32 count, then that many u32 ids, little-endian; bytes after them are
// ignored. Empty when the answer is shorter than 4 bytes or the count runs past its bytes, so that a malformed
// answer reads as no answer.
std::optional<std::vector<uint32_t>> decodeStorageIds(std::span<const uint8_t> data);

// The storage an available id names: physical 1 CF_CARD, 2 SD_CARD, 3 EXTERNAL, 5 INTERNAL; empty for any other
// physical storage and for a logical storage of 0.
std::optional<CameraStorage> cameraStorageOfId(uint32_t id);

// The storages of the ids, each TRACE-logged with its physical and logical part.
std::unordered_set<CameraStorage> cameraStoragesOfIds(const std::vector<uint32_t>& ids);

// The first id, in answer order, of an available SD card; the only one a format may touch.
std::optional<uint32_t> firstAvailableSdCard(const std::vector<uint32_t>& ids);

// The photo storage option of device property 0xD017's answer (null: none came): NOT_SUPPORTED without data,
// UNKNOWN for fewer than 4 bytes or a value above 9, else the value of the first 4 bytes. Every case but a good
// value logs an ERROR.
StorageOption decodeStorageOption(const std::vector<uint8_t>* data);

// SUCCESS with the record (when given) in the payload and the message.
Result makeStorageInfoResult(std::optional<StorageInfo> storageInfo, std::optional<std::string> message = std::nullopt);

} // namespace libkavro
