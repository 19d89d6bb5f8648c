#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/RawBuffer.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

#include <cstdint>
#include <optional>

namespace libkavro {

// Translation between the library's settings and the vendor's PTP device properties, for a user that talks PTP
// to the camera itself. Synchronous database lookups: no connection, queue or camera involved. Every operation
// answers empty when it cannot answer. A property code is the 16-bit PTP code in a 32-bit value.
class PtpUtils {
public:
    virtual ~PtpUtils() = default;
    virtual std::optional<int32_t> getDevicePropCodeFromValue(CameraModel model, SettingValue value) = 0;
    virtual std::optional<int32_t> getDevicePropCodeFromType(SettingType type) = 0;
    virtual std::optional<SettingType> getSettingTypeFromPropCode(int code) = 0;
    // The SetDevicePropValue data of the value: 1, 2 or 4 bytes, little-endian.
    virtual std::optional<RawBuffer> buildDevicePropertyValuePayload(CameraModel model, SettingValue value) = 0;
    virtual std::optional<SettingValue> getSettingValueFromPayload(CameraModel model, SettingType type,
                                                                   const RawBuffer& payload) = 0;
    // The SettingResult of a whole DevicePropDesc dataset; `type` is not used.
    virtual std::optional<SettingResult> getSettingResultFromPayload(CameraModel model, SettingType type,
                                                                     const RawBuffer& payload) = 0;
    // The same, with the camera's two exposure-time bounds limiting a generated exposure-time list.
    virtual std::optional<SettingResult>
    getExposureTimeSettingResultFromPayload(CameraModel model, int upper, int lower, const RawBuffer& payload) = 0;
};

} // namespace libkavro
