/*
 * Turns settings into device property codes and payload bytes and back, using the settings
 * database and the camera model's exposure-time table. On the way out, one lookup gives a value's
 * property code, raw number and data type, and the data type fixes how many bytes are written. On
 * the way back, the setting type gives the data type and code, the bytes become a raw number, and
 * a table row turns that number into a setting value. A setting the tables do not know gives an
 * empty optional.
 */
#include "settings/PtpUtilsImpl.h"

#include "db/DbConstants.h"
#include "db/PObject.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/IPPTTypes.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "settings/ExposureTimes.h"
#include "settings/IPPTSettingUtils.h"

#include <fmt/format.h>

#include <exception>

namespace libkavro {

std::optional<int32_t> PtpUtilsImpl::getDevicePropCodeFromValue(CameraModel model, SettingValue value) {
    const auto property = IPPTSettingUtils::lookupIPPTPropValue(_dbService, model, value);
    if (!property) {
        return std::nullopt;
    }
    return property->propCode;
}

std::optional<int32_t> PtpUtilsImpl::getDevicePropCodeFromType(SettingType type) {
    const auto code = IPPTSettingUtils::lookupIpptPropCode(_dbService, type);
    if (!code) {
        return std::nullopt;
    }
    return *code;
}

std::optional<SettingType> PtpUtilsImpl::getSettingTypeFromPropCode(int code) {
    // The cast keeps the low 16 bits, so a sign-extended code still matches: -10740 becomes
    // 0xD60C. Only this comparison uses the shortened code; the database lookup below gets the
    // code as it was passed in.
    const auto low = static_cast<IPPTPropCode>(static_cast<uint16_t>(code));
    if (low == IPPTPropCode::LiveExposureTime || low == IPPTPropCode::LiveExposureTimeAlternative ||
        low == IPPTPropCode::ExposureTime) {
        return SettingType::EXPOSURE_TIME;
    }
    return IPPTSettingUtils::lookupSettingTypeFromPropCode(_dbService, code);
}

std::optional<RawBuffer> PtpUtilsImpl::buildDevicePropertyValuePayload(CameraModel model, SettingValue value) {
    const auto property = IPPTSettingUtils::lookupIPPTPropValue(_dbService, model, value);
    if (!property) {
        return std::nullopt;
    }
    size_t size = 0;
    switch (property->dataType) {
    case DT_UINT8: size = 1; break;
    case DT_INT16:
    case DT_UINT16: size = 2; break;
    case DT_INT32:
    case DT_UINT32: size = 4; break;
    default:
        logMessage(LogLevel::ERROR, fmt::format("unsupported property data type {}", dataTypeName(property->dataType)),
                   DefaultLogTag);
        return std::nullopt;
    }
    // The unsigned copy makes the shifts work on the plain bit pattern, and the loop writes the
    // lowest byte first. A DT_INT16 value of -3 is 0xFFFFFFFD here and goes out as the two bytes
    // FD FF.
    const auto raw = static_cast<uint32_t>(property->propValue);
    RawBuffer payload;
    payload.append(size, [&](uint8_t* bytes) {
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
        }
    });
    return payload;
}

std::optional<SettingValue> PtpUtilsImpl::getSettingValueFromPayload(CameraModel model, SettingType type,
                                                                     const RawBuffer& payload) {
    try {
        const auto dataType = IPPTSettingUtils::lookupDataTypeFromSettingType(_dbService, type);
        if (!dataType) {
            return std::nullopt;
        }
        const auto code = getDevicePropCodeFromType(type);
        if (!code) {
            return std::nullopt;
        }
        const auto bytes = payload.constSpan();
        // The data type decides how many bytes are needed, so a two-byte payload for a 32-bit type
        // ends here with nothing.
        const auto raw = IPPTSettingUtils::propValueToInt32(*dataType, bytes.data(), bytes.size());
        if (!raw) {
            return std::nullopt;
        }
        // Exposure times leave here because their values come from the model's own table, not from
        // a settings row. COLORMODE, whose code is 0, passes this check and goes on to the table
        // lookup.
        if (*code == codeValue(IPPTPropCode::ExposureTime)) {
            return lookupExposureValue(model, *raw);
        }
        PObject typeRow(_dbService, TABLE_NAME_SETTING_TYPES);
        typeRow.fetchByKey(static_cast<int>(type));
        if (!typeRow.hasData()) {
            return std::nullopt;
        }
        auto& typeData = typeRow.getDataMap();
        PObject valueRow(_dbService, typeData[COL_TABLE_NAME].string_value());
        // The raw number is matched as decimal text, so the bytes FD FF of a DT_INT16 setting look
        // for '-3'.
        valueRow.fetchByCondition(COL_IPPT_VALUE + " = '" + std_patch::to_string(*raw) + "'");
        if (!valueRow.hasData()) {
            return std::nullopt;
        }
        // A row holds its value relative to the type's first-value offset: row value 5 with an
        // offset of 200 gives setting value 205. SettingServiceImpl::lookupSettingValueInfo
        // subtracts the same offset, so both must change together.
        return static_cast<SettingValue>(valueRow.getDataMap()[COL_XOV_VALUE].int_value() +
                                         typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value());
    } catch (const std::exception&) {
        // A type the database gives no data type (or no table) has no value here either.
        return std::nullopt;
    }
}

// The setting type is ignored because the dataset itself names the property it describes.
std::optional<SettingResult> PtpUtilsImpl::getSettingResultFromPayload(CameraModel model, SettingType,
                                                                       const RawBuffer& payload) {
    return IPPTSettingUtils::parseDevicePropDescResponse(_dbService, model, payload.constSpan(), std::nullopt,
                                                         std::nullopt, std::nullopt);
}

std::optional<SettingResult> PtpUtilsImpl::getExposureTimeSettingResultFromPayload(CameraModel model, int upper,
                                                                                   int lower,
                                                                                   const RawBuffer& payload) {
    return IPPTSettingUtils::parseDevicePropDescResponse(_dbService, model, payload.constSpan(), upper, lower,
                                                         std::nullopt);
}

} // namespace libkavro
