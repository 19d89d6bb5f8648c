#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace libkavro {

struct CameraModelDetails;

// Switches of library behaviour that differ by camera model and firmware.
enum class CameraFlag : int32_t {
    UNIQUE_ID_FROM_MAIN_FILE = 0,
    MIGRATE_ID_BY_FULL_SIZE_JPG = 1,
    RESERVED_2 = 2,
    WIFI_CREDENTIALS_OPERATION = 3,
    VIDEO_DOWNLOAD = 4,
    VIDEO_OVER_2GB = 5,
    VIDEO_OVER_2GB_AFTER_UPDATE = 6,
    VIDEO_OVER_4GB = 7,
    VIDEO_OVER_4GB_AFTER_UPDATE = 8,
    RESERVED_9 = 9,
    EPPN_UNIQUE_IDS = 10,
    RETRY_SMALL_THUMB_AS_LARGE = 11,
    LARGE_USB_CHUNKS = 12,
};

// What the library does differently for one camera: its flags, and the rule that adds flags by the
// firmware the camera runs. A value type; the connection keeps one for its whole life.
struct CameraConfiguration {
    std::vector<CameraFlag> flags{};
    std::function<void(CameraConfiguration&, const CameraModelDetails&)> adjust{};

    bool hasFlag(CameraFlag flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

} // namespace libkavro
