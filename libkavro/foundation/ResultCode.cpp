/*
 * Turns a result code into its name by using the code's number as an index into a table. Numbers
 * outside the table are written as digits, so the output stays readable for any value cast to the
 * enumeration.
 */
#include "foundation/ResultCode.h"

#include <array>
#include <ostream>

namespace libkavro {

namespace {

// The position is the code's number, so the order must match the enumeration.
constexpr std::array resultCodeNames{
    "SUCCESS",
    "UNKNOWN_ERROR",
    "INVALID_PARAMETER",
    "AUTHENTICATION_ERROR",
    "CONNECTING",
    "NO_CONNECTION",
    "CONNECTION_FAILED",
    "ALREADY_CONNECTED",
    "TIME_OUT",
    "READ_ERROR",
    "WRITE_ERROR",
    "DOES_NOT_EXIST",
    "CROP_FAILED",
    "LOAD_PROGRESS",
    "OPERATION_FAILED",
    "OPERATION_NOT_SUPPORTED",
    "OPERATION_DUPLICATE_ERROR",
    "OPERATION_RUN_NEEDED",
    "CAMERA_MODEL_NOT_SUPPORTED",
    "FIRMWARE_TOO_OLD",
    "FIRMWARE_TOO_NEW",
    "INSUFFICIENT_CACHE_STORAGE",
    "DISCOVERY_ALREADY_RUNNING",
    "DEVICE_BUSY",
    "ILLEGAL_STATE",
    "BATTERY_LOW",
    "FIRMWARE_SAME",
    "WRONG_FIRMWARE_TYPE",
    "CAMERA_NOT_IDLE",
    "WRONG_HASH",
    "NO_FREE_MEMORY",
    "FIRMWARE_FILE_NOT_FOUND",
    "FIRMWARE_FILE_EMPTY",
    "CAMERA_STARTSENDDATA_BAD_RESPONSE",
    "CAMERA_STARTSENDDATA_INVALID_CHUNK_SIZE",
    "CAMERA_SENDDATA_FAILED",
    "DATA_INVALID",
    "GENERAL_ERROR",
    "LOOK_ID_ALREADY_EXISTS",
    "LOOK_SPACE_FULL",
    "DOWNLOAD_NOT_SUPPORTED",
    "DOWNLOAD_NOT_SUPPORTED_BUT_FIRMWARE_UPDATE_AVAILABLE",
};
// Compares the count alone, 41 + 1 = 42 names, not their order. A code added at the end must
// replace the enumerator named here.
static_assert(resultCodeNames.size() ==
              static_cast<size_t>(ResultCode::DOWNLOAD_NOT_SUPPORTED_BUT_FIRMWARE_UPDATE_AVAILABLE) + 1);

} // namespace

std::ostream& operator<<(std::ostream& out, ResultCode code) {
    auto index = static_cast<int32_t>(code);
    // The sign is tested before the cast, which would turn a negative number into a huge index. So
    // 8 gives "TIME_OUT" and -1 gives "ResultCode(-1)".
    if (index >= 0 && static_cast<size_t>(index) < resultCodeNames.size()) {
        return out << resultCodeNames[static_cast<size_t>(index)];
    }
    return out << "ResultCode(" << index << ")";
}

} // namespace libkavro
