/*
 * Decodes the camera's storage answers: the list of storage ids, the storage each id names, and
 * the photo storage option. `decodeStorageIds` yields raw ids, unavailable ones included; the
 * functions that take those ids then skip the entries whose logical half is 0. Nothing is kept
 * between calls.
 */
#include "media/StorageIds.h"

#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"

#include <array>
#include <utility>

namespace libkavro {

namespace {

struct PhysicalStorage {
    uint16_t physical;
    CameraStorage storage;
};

// A physical number without a row here maps to no storage.
constexpr std::array<PhysicalStorage, 4> PhysicalStorages{{
    {1, CameraStorage::CF_CARD},
    {2, CameraStorage::SD_CARD},
    {3, CameraStorage::EXTERNAL},
    {5, CameraStorage::INTERNAL},
}};

// Must stay equal to the SD_CARD row of the table above, as `firstAvailableSdCard` compares with
// it directly.
constexpr uint16_t SdCard = 2;
constexpr uint32_t LargestAcceptedOption = 9;

// Id 0x00020001 splits into physical 2 and logical 1.
uint16_t physicalOf(uint32_t id) { return static_cast<uint16_t>(id >> 16); }
uint16_t logicalOf(uint32_t id) { return static_cast<uint16_t>(id & 0xFFFF); }

} // namespace

std::optional<std::vector<uint32_t>> decodeStorageIds(std::span<const uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    RawDataReader reader(data, LSB_FIRST);
    const uint32_t count = reader.getUint32();
    // The product is taken in 64 bits: in 32 bits a count of 0x40000001 would wrap to 4 and pass.
    // Checking before `reserve` keeps the allocation within the size of the answer.
    if (!reader.hasBytesAvailable(uint64_t{count} * 4)) return std::nullopt;
    std::vector<uint32_t> ids;
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(reader.getUint32());
    return ids;
}

std::optional<CameraStorage> cameraStorageOfId(uint32_t id) {
    if (logicalOf(id) == 0) return std::nullopt;
    for (const auto& entry : PhysicalStorages)
        if (entry.physical == physicalOf(id)) return entry.storage;
    return std::nullopt;
}

std::unordered_set<CameraStorage> cameraStoragesOfIds(const std::vector<uint32_t>& ids) {
    std::unordered_set<CameraStorage> storages;
    for (const uint32_t id : ids) {
        LogStream::trace(DefaultLogTag) << "Storage id found: physical Id = " << physicalOf(id)
                                        << " logical Id = " << logicalOf(id);
        // Ids that name no available storage are logged but not inserted, and two ids of one
        // storage give a single entry.
        if (const auto storage = cameraStorageOfId(id)) storages.insert(*storage);
    }
    return storages;
}

std::optional<uint32_t> firstAvailableSdCard(const std::vector<uint32_t>& ids) {
    for (const uint32_t id : ids)
        if (physicalOf(id) == SdCard && logicalOf(id) != 0) return id;
    return std::nullopt;
}

StorageOption decodeStorageOption(const std::vector<uint8_t>* data) {
    if (!data) {
        LogStream::error(DefaultLogTag) << "Error get photo storage backup value";
        return StorageOption::NOT_SUPPORTED;
    }
    if (data->size() < 4) {
        LogStream::error(DefaultLogTag) << "Error get photo storage: wrong data size";
        return StorageOption::UNKNOWN;
    }
    RawDataReader reader(std::span<const uint8_t>(*data), LSB_FIRST);
    const uint32_t value = reader.getUint32();
    // Has to precede the cast below, so that only 0 to 9 are turned into a `StorageOption`.
    if (value > LargestAcceptedOption) {
        LogStream::error(DefaultLogTag) << "Unknown photo storage backup value " << value << " received.";
        return StorageOption::UNKNOWN;
    }
    LogStream::trace(DefaultLogTag) << "Photo storage backup value " << value << " received.";
    return static_cast<StorageOption>(value);
}

Result makeStorageInfoResult(std::optional<StorageInfo> storageInfo, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.storageInfo = std::move(storageInfo);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

} // namespace libkavro
