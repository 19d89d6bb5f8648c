/*
 * Holds what is special about each camera model and answers it for a connected camera. A row gives
 * the model's fixed flags and, for some models, a rule that adds a flag depending on the firmware.
 * `getConfiguration` copies the row and runs the rule on the copy, so the table itself stays as it
 * was built.
 */
#include "db/CameraConfigurationTable.h"

#include "foundation/Version.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {

namespace {

using F = CameraFlag;

// Firmware from `from` on, up to and including `upTo` when one is given.
struct FirmwareSpan {
    std::string from;
    std::optional<std::string> upTo;
};

// A rule that appends `flag` once when the camera's firmware lies in one of `spans`. An unordered comparison
// (Version's answer for texts it cannot order) satisfies no bound.
std::function<void(CameraConfiguration&, const CameraModelDetails&)>
addFlagForFirmware(CameraFlag flag, std::vector<FirmwareSpan> spans) {
    // Shared, not copied: every copy of a configuration copies this rule (the media service takes one per object).
    auto shared = std::make_shared<const std::vector<FirmwareSpan>>(std::move(spans));
    return [flag, spans = std::move(shared)](CameraConfiguration& configuration, const CameraModelDetails& details) {
        const Version firmware(details.firmwareVersion);
        for (const FirmwareSpan& span : *spans) {
            // Both bounds are inclusive. With the spans from 5.2.0 and 4.10.1 to 4.10.15, firmware
            // 4.10.15 misses the first and matches the second, while 5.0.0 lies between them and
            // gets no flag.
            if (firmware >= Version(span.from) && (!span.upTo || firmware <= Version(*span.upTo))) {
                configuration.flags.push_back(flag);
                // Leaves at the first match, so that overlapping spans don't append the flag
                // twice.
                return;
            }
        }
    };
}

} // namespace

// The first inner braces are the fixed flags, the second element the firmware rule; a row without
// one leaves `adjust` empty. The map is built during static initialization, so initializers in
// other source files must not rely on it.
const std::map<CameraModel, CameraConfiguration> config = {
    {CameraModel::KAVRO_TRODA, {{F::VIDEO_DOWNLOAD}}},
    {CameraModel::KAVRO_RUVEL, {{F::MIGRATE_ID_BY_FULL_SIZE_JPG}}},
    {CameraModel::KAVRO_HESMO, {{F::MIGRATE_ID_BY_FULL_SIZE_JPG}}},
    {CameraModel::KAVRO_ZIRMO, {{F::MIGRATE_ID_BY_FULL_SIZE_JPG}}},
    {CameraModel::KAVRO_IRVAK, {{F::UNIQUE_ID_FROM_MAIN_FILE}}},
    {CameraModel::KAVRO_UBREL, {{F::MIGRATE_ID_BY_FULL_SIZE_JPG}}},
    {CameraModel::KAVRO_TRODA7, {{F::VIDEO_DOWNLOAD}}},
    {CameraModel::KAVRO_ZIRMO_1, {{F::UNIQUE_ID_FROM_MAIN_FILE}}},
    {CameraModel::KAVRO_HESMO6,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}, addFlagForFirmware(F::RESERVED_2, {{"4.7.10", std::nullopt}})}},
    {CameraModel::KAVRO_VORB, {{F::UNIQUE_ID_FROM_MAIN_FILE}}},
    {CameraModel::KAVRO_TALVENIK,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD},
      addFlagForFirmware(F::RESERVED_2, {{"5.2.0", std::nullopt}, {"4.10.1", "4.10.15"}})}},
    {CameraModel::KAVRO_TOMBUR,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD},
      addFlagForFirmware(F::RESERVED_2, {{"5.2.0", std::nullopt}, {"4.10.1", "4.10.15"}})}},
    {CameraModel::KAVRO_QUARVELIN,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}, addFlagForFirmware(F::RESERVED_2, {{"2.7.10", std::nullopt}})}},
    {CameraModel::KAVRO_NUBREX,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
       F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE},
      addFlagForFirmware(F::LARGE_USB_CHUNKS, {{"1.8.0", std::nullopt}})}},
    {CameraModel::KAVRO_GORVANTE,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
       F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE},
      addFlagForFirmware(F::LARGE_USB_CHUNKS, {{"1.8.0", std::nullopt}})}},
    {CameraModel::KAVRO_MULDEX,
     {{F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
       F::RESERVED_9}}},
};

CameraConfiguration getConfiguration(CameraModelDetails details) {
    const auto row = config.find(details.model);
    if (row == config.end()) {
        // A model without a row is no error: it gets a default configuration.
        return {};
    }
    // A copy, because the rule appends to `flags`: run on a shared row, it would add the flag
    // again at each call.
    CameraConfiguration configuration = row->second;
    if (configuration.adjust) {
        // The rule stays in the returned configuration with its flag already added; running it
        // there again would append a duplicate.
        configuration.adjust(configuration, details);
    }
    return configuration;
}

} // namespace libkavro
