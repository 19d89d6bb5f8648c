#pragma once

#include <cstdint>
#include <iosfwd>

namespace libkavro {

// The library's status of every operation; SUCCESS means it succeeded. Told to users and logs by
// its name only (there are no per-code texts).
enum class ResultCode : int32_t {
    SUCCESS = 0,
    UNKNOWN_ERROR = 1,
    INVALID_PARAMETER = 2,
    AUTHENTICATION_ERROR = 3,
    CONNECTING = 4,
    NO_CONNECTION = 5,
    CONNECTION_FAILED = 6,
    ALREADY_CONNECTED = 7,
    TIME_OUT = 8,
    READ_ERROR = 9,
    WRITE_ERROR = 10,
    DOES_NOT_EXIST = 11,
    CROP_FAILED = 12,
    LOAD_PROGRESS = 13,
    OPERATION_FAILED = 14,
    OPERATION_NOT_SUPPORTED = 15,
    OPERATION_DUPLICATE_ERROR = 16,
    OPERATION_RUN_NEEDED = 17,
    CAMERA_MODEL_NOT_SUPPORTED = 18,
    FIRMWARE_TOO_OLD = 19,
    FIRMWARE_TOO_NEW = 20,
    INSUFFICIENT_CACHE_STORAGE = 21,
    DISCOVERY_ALREADY_RUNNING = 22,
    DEVICE_BUSY = 23,
    ILLEGAL_STATE = 24,
    BATTERY_LOW = 25,
    FIRMWARE_SAME = 26,
    WRONG_FIRMWARE_TYPE = 27,
    CAMERA_NOT_IDLE = 28,
    WRONG_HASH = 29,
    NO_FREE_MEMORY = 30,
    FIRMWARE_FILE_NOT_FOUND = 31,
    FIRMWARE_FILE_EMPTY = 32,
    CAMERA_STARTSENDDATA_BAD_RESPONSE = 33,
    CAMERA_STARTSENDDATA_INVALID_CHUNK_SIZE = 34,
    CAMERA_SENDDATA_FAILED = 35,
    DATA_INVALID = 36,
    GENERAL_ERROR = 37,
    LOOK_ID_ALREADY_EXISTS = 38,
    LOOK_SPACE_FULL = 39,
    DOWNLOAD_NOT_SUPPORTED = 40,
    DOWNLOAD_NOT_SUPPORTED_BUT_FIRMWARE_UPDATE_AVAILABLE = 41,
};

// Writes the enumerator's name; a number outside the enumeration as "ResultCode(<number>)".
std::ostream& operator<<(std::ostream& out, ResultCode code);

} // namespace libkavro
