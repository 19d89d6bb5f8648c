// GetStorageIDs and storage-option answers from the camera: any input either yields exactly the ids its count
// names, read from its bytes, or is refused; an option is always one the library reports.
#include "media/StorageIds.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

using namespace libkavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const StorageOption option = decodeStorageOption(&bytes);
    const auto value = static_cast<int32_t>(option);
    if (value < 0 || value > static_cast<int32_t>(StorageOption::UNKNOWN) || option == StorageOption::NOT_SUPPORTED)
        std::abort();

    const auto ids = decodeStorageIds(std::span<const uint8_t>(data, size));
    if (!ids) return 0;
    if (size < 4 + 4 * ids->size()) std::abort();
    uint32_t count = 0;
    std::memcpy(&count, data, 4); // the fuzzing hosts are little-endian
    if (count != ids->size()) std::abort();
    for (size_t i = 0; i < ids->size(); ++i) {
        uint32_t expected = 0;
        std::memcpy(&expected, data + 4 + 4 * i, 4);
        if ((*ids)[i] != expected) std::abort();
    }
    const auto sd = firstAvailableSdCard(*ids);
    if (sd && (cameraStorageOfId(*sd) != CameraStorage::SD_CARD)) std::abort();
    cameraStoragesOfIds(*ids);
    return 0;
}
