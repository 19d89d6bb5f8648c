/*
 * Takes 32-bit object handles apart by shift and mask, and decodes the camera's handle list into a
 * vector. The functions keep no state. The list decoder checks the whole size before it reads the
 * first handle, so a caller gets either every handle or none.
 */
#include "media/ObjectHandles.h"

#include "foundation/IPPTSerialization.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"

namespace libkavro {

// Handle 0x80012342 shifts to 0x08001234; the mask then clears the storage bits, which the shift
// left in bits 24-27, and 0x1234 remains.
uint32_t getObjectIdFromHandleAsInt(uint32_t handle) { return (handle >> 4) & 0x00FFFFFF; }

std::string getObjectIdFromHandleAsString(uint32_t handle) {
    return "0x" + to_hex_string(getObjectIdFromHandleAsInt(handle));
}

std::optional<CameraStorage> getStorageTypeFromHandle(uint32_t handle) {
    switch (handle >> 28) {
    case 0x4: return CameraStorage::CF_CARD;
    case 0x8: return CameraStorage::SD_CARD;
    case 0xC: return CameraStorage::INTERNAL;
    default: return std::nullopt;
    }
}

std::optional<FileFormat> getFileFormatFromHandle(uint32_t handle, CameraModel model) {
    switch (handle & 0xF) {
    case 1: return FileFormat::FULL_SIZE_DNG;
    case 2: return FileFormat::FULL_SIZE_JPG;
    case 9: return FileFormat::VIDEO;
    case 8:
        if (model == CameraModel::KAVRO_NUBREX || model == CameraModel::KAVRO_GORVANTE ||
            model == CameraModel::KAVRO_MULDEX) {
            return FileFormat::VIDEO;
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<std::vector<uint32_t>> decodeObjectHandleList(std::span<const uint8_t> data) {
    if (data.size() < 4) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: GetObjectHandles response is too short";
        return std::nullopt;
    }
    IPPTByteCursor cursor(data.data(), data.data() + data.size());
    const uint32_t count = detail::readIPPT<uint32_t>(cursor);
    const size_t rest = cursor.remaining();
    // The remainder test catches what the rounding division lets through: 11 bytes with count 1
    // leave 7, and 7 / 4 is 1. Dividing the size instead of multiplying the count also avoids a
    // 32-bit overflow. A bare count of 0 passes and gives an empty vector, not an empty optional.
    if (data.size() % 4 != 0 || rest / 4 != count) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: GetObjectHandles response contains invalid data size "
                                        << rest << " for " << count << " objects";
        return std::nullopt;
    }
    std::vector<uint32_t> handles;
    handles.reserve(count); // as many as the bytes hold
    for (uint32_t i = 0; i < count; ++i) handles.push_back(detail::readIPPT<uint32_t>(cursor));
    return handles;
}

} // namespace libkavro
