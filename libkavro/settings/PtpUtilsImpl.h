#pragma once

#include "connection/PtpUtils.h"
#include "db/DbService.h"

#include <memory>

namespace libkavro {

// The PTP utilities over the settings database. Keeps the database service alive for as long as it exists, so it
// stays usable after every camera connection has ended. No state and no lock of its own: calls from several
// threads rely on the database service's own serialisation.
class PtpUtilsImpl : public PtpUtils {
public:
    explicit PtpUtilsImpl(std::shared_ptr<DbService> dbService) : _dbService(std::move(dbService)) {}

    std::optional<int32_t> getDevicePropCodeFromValue(CameraModel model, SettingValue value) override;
    std::optional<int32_t> getDevicePropCodeFromType(SettingType type) override;
    // The live and static exposure-time codes (0xD60C, 0xD60D, 0xD03B) answer without the database.
    std::optional<SettingType> getSettingTypeFromPropCode(int code) override;
    // Logs an ERROR and answers nothing for a data type without a 1-, 2- or 4-byte encoding.
    std::optional<RawBuffer> buildDevicePropertyValuePayload(CameraModel model, SettingValue value) override;
    // Nothing for a type without a PTP data type or property, or a raw value without a row (exposure times
    // always convert through the model's table).
    std::optional<SettingValue> getSettingValueFromPayload(CameraModel model, SettingType type,
                                                           const RawBuffer& payload) override;
    std::optional<SettingResult> getSettingResultFromPayload(CameraModel model, SettingType type,
                                                             const RawBuffer& payload) override;
    std::optional<SettingResult> getExposureTimeSettingResultFromPayload(CameraModel model, int upper, int lower,
                                                                         const RawBuffer& payload) override;

private:
    const std::shared_ptr<DbService> _dbService;
};

} // namespace libkavro
