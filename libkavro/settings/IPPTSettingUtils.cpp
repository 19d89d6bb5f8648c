/*
 * Translates between the camera's raw property values and the setting values of the database, in
 * both directions. For a read, a descriptor answer is first matched to the property that was asked
 * for, then walked field by field; its default, current and listed values pass through one
 * conversion step that chooses between exposure-time lookup, a table held in memory and a single
 * query. For a write, a setting value is traced back to its type row and value row to give the
 * property code, raw value and data type to send. No state is kept between calls: the database
 * arrives as a weak pointer and is locked for the length of a call. A value that cannot be
 * translated comes back as nullopt.
 */
#include "settings/IPPTSettingUtils.h"

#include "db/DbConstants.h"
#include "db/PObject.h"
#include "db/PTable.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "foundation/StringUtils.h"
#include "settings/ExposureTimes.h"
#include "settings/SettingAnswers.h"
#include "settings/SettingUtils.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_map>

namespace libkavro {

using setting_answers::logLine;

namespace {

// The byte width of one value of each scalar type, to walk a dataset. Types without an entry cannot be walked.
const std::unordered_map<uint16_t, size_t> mapDataTypeToStepSize{
    {DT_INT8, 1},   {DT_UINT8, 1}, {DT_INT16, 2},  {DT_UINT16, 2},  {DT_INT32, 4},
    {DT_UINT32, 4}, {DT_INT64, 8}, {DT_UINT64, 8}, {DT_INT128, 16}, {DT_UINT128, 16},
};

// The raw value of a convertible type; the caller guarantees the type's bytes.
std::optional<int32_t> readRawValue(uint16_t dataType, const unsigned char* bytes) {
    // The low byte comes first, and the type decides the sign: bytes FF FF are -1 as DT_INT16 but
    // 65535 as DT_UINT16.
    switch (dataType) {
    case DT_UINT8: return bytes[0];
    case DT_INT16: return static_cast<int16_t>(bytes[0] | bytes[1] << 8);
    case DT_UINT16: return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    case DT_INT32:
    case DT_UINT32:
        // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does
        // not shift into the sign bit of an int. A DT_UINT32 above 2147483647 comes out negative:
        // FF FF FF FF gives -1.
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                    static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    // The 8-bit signed, 64-bit and 128-bit types end here: a dataset can be walked past them by
    // their width, but they have no setting value.
    default: return std::nullopt;
    }
}

// Must name the same types as the switch in readRawValue. parseDescriptor asks this before it
// loads a value table, which would be wasted on a type whose values never convert.
bool isConvertible(uint16_t dataType) {
    return dataType == DT_UINT8 || dataType == DT_INT16 || dataType == DT_UINT16 || dataType == DT_INT32 ||
           dataType == DT_UINT32;
}

std::string propCodeCondition(int code) { return COL_IPPT_PROPERTY_CODE + " = " + std_patch::to_string(code); }

class GeneratedValues;

// The setting value of a raw value of the property whose "setting_types" row is `typeRow` (already loaded, so a
// dataset costs one query per value, or one table read for a generated setting whose table is given).
std::optional<SettingValueInfo> convertRawValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                IPPTKavroPropCode code, PObject& typeRow, const unsigned char* bytes,
                                                uint16_t dataType, bool generated,
                                                const GeneratedValues* generatedValues = nullptr);

// A generated setting's value table, read once per dataset: its values convert in memory exactly as
// SettingUtils::lookupSettingValue converts them one query at a time (the row whose raw value equals, else the
// first of the nearest by whole-number distance), instead of reading the whole table for every offered value.
class GeneratedValues {
public:
    GeneratedValues(const std::shared_ptr<DbService>& service, PObject& typeRow) {
        auto& typeData = typeRow.getDataMap();
        // lookupIPPTPropValue subtracts this same column from a setting value to get back to the
        // row's key, so both directions depend on it.
        const int32_t offset = typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value();
        for (auto& row : service->getTable(typeData[COL_TABLE_NAME].string_value())->getAll()) {
            auto& data = row.getDataMap();
            const auto& raw = data[COL_IPPT_VALUE];
            // A row without a camera value can neither equal a raw value nor be near one, so it
            // stays out of both passes of lookup.
            if (raw.is_null()) {
                continue;
            }
            _rows.push_back(
                {raw.double_value(), raw.int64_value(), *SettingUtils::buildSettingValueFromRow(row, offset)});
        }
    }

    // Two passes are needed: an equal row further down the table must win over a near one met
    // earlier.
    std::optional<SettingValueInfo> lookup(int32_t raw) const {
        for (const auto& row : _rows) {
            if (row.exact == raw) {
                return row.info;
            }
        }
        const Row* nearest = nullptr;
        // The starting distance is also a limit, since a row must be strictly nearer than
        // 2147483647 to be chosen. An empty table, or one with only rows beyond that, gives
        // nullopt.
        int64_t nearestDistance = std::numeric_limits<int32_t>::max();
        for (const auto& row : _rows) {
            const int64_t distance = std::llabs(row.whole - raw);
            // The strict comparison keeps the first of equally near rows: with rows 100 and 200 in
            // that order, raw 150 is 50 away from both and gets the row of 100.
            if (distance < nearestDistance) {
                nearest = &row;
                nearestDistance = distance;
            }
        }
        return nearest ? std::optional(nearest->info) : std::nullopt;
    }

private:
    // Two readings of one cell: the equality pass compares the fractional one, so a cell of 2.5
    // does not equal raw 2, while the distance pass uses the whole number.
    struct Row {
        double exact;
        int64_t whole;
        SettingValueInfo info;
    };
    std::vector<Row> _rows;
};

std::optional<SettingValueInfo> convertRawValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                IPPTKavroPropCode code, PObject& typeRow, const unsigned char* bytes,
                                                uint16_t dataType, bool generated,
                                                const GeneratedValues* generatedValues) {
    const auto raw = readRawValue(dataType, bytes);
    if (!raw) {
        return std::nullopt;
    }
    // Exposure time is settled before typeRow or the database is touched. lookupPtpSettingValue
    // relies on this order, as it passes an unloaded row for this code.
    if (code == codeValue(IPPTPropCode::ExposureTime)) {
        const SettingValue value = lookupExposureValue(model, *raw);
        return SettingValueInfo{value, toString(value)};
    }
    // Only parseDescriptor supplies a table. A generated setting converted on its own has none and
    // goes to the query below.
    if (generated && generatedValues) {
        return generatedValues->lookup(*raw);
    }
    return SettingUtils::lookupSettingValue(db, typeRow, COL_IPPT_VALUE, std_patch::to_string(*raw), generated);
}

// One value of `width` bytes at the reader's cursor, copied out of the camera's bytes.
std::array<unsigned char, 16> takeValue(RawDataReader& reader, size_t width) {
    // Sixteen bytes hold the widest type in mapDataTypeToStepSize, so a width taken from that map
    // always fits. The caller must have checked that the reader still has `width` bytes.
    std::array<unsigned char, 16> value{};
    reader.copyTo(value.data(), width);
    return value;
}

// The fields are read in the order the bytes hold them: property code, data type, get/set byte,
// default, current, form flag, then the form. The reader's cursor carries the position, so no read
// may be moved or skipped. The two bounds matter only when exposure times are enumerated.
// Exceptions are left to parseDevicePropDescResponse.
std::optional<SettingResult> parseDescriptor(const std::shared_ptr<DbService>& service, CameraModel model,
                                             std::span<const unsigned char> bytes, std::optional<int> upper,
                                             std::optional<int> lower, std::optional<IPPTKavroPropCode> codeOverride) {
    const std::weak_ptr<DbService> db = service;
    RawDataReader reader(bytes, LSB_FIRST);
    // Five bytes cover the two 16-bit codes and the get/set byte read next.
    if (!reader.hasBytesAvailable(5)) {
        logLine(LogLevel::WARN, "parseDevicePropDescResponse: not enough data");
        return std::nullopt;
    }
    const uint16_t ownCode = reader.getUint16();
    const uint16_t dataType = reader.getUint16();
    const uint8_t getSet = reader.getUint8();
    // The override replaces the descriptor's own code in every lookup from here on, so bytes
    // describing one property can be converted with another property's row.
    const IPPTKavroPropCode code = codeOverride.value_or(ownCode);

    if (!IPPTSettingUtils::lookupSettingTypeFromPropCode(db, code)) {
        return std::nullopt;
    }
    PObject typeRow(service, TABLE_NAME_SETTING_TYPES);
    typeRow.fetchByCondition(propCodeCondition(code));
    if (!typeRow.hasData()) {
        logLine(LogLevel::ERROR, "parseDevicePropDescResponse: unknown property code " + to_hex_string(code));
        return std::nullopt;
    }
    const auto& generatedCell = typeRow.getDataMap()[COL_GENERATED_ENUM];
    // Only the lowest bit counts: 1 and 3 mean generated, 2 does not, and an empty cell does not
    // either.
    const bool generated = !generatedCell.is_null() && (generatedCell.int_value() & 1) != 0;

    const auto step = mapDataTypeToStepSize.find(dataType);
    if (step == mapDataTypeToStepSize.end()) {
        logLine(LogLevel::WARN,
                fmt::format("parseDevicePropDescResponse: unknown data type {}", static_cast<IPPTDataType>(dataType)));
        return std::nullopt;
    }
    const size_t width = step->second;
    // Room for the default, the current value and the form flag: with DT_UINT16 that is 2 * 2 + 1
    // = 5 bytes after the header.
    if (!reader.hasBytesAvailable(2 * width + 1)) {
        logLine(LogLevel::WARN, "parseDevicePropDescResponse: not enough data");
        return std::nullopt;
    }
    std::optional<GeneratedValues> generatedValues;
    // Exposure times never consult this table and unconvertible types yield no values, so the
    // table is read only when conversions will use it.
    if (generated && code != codeValue(IPPTPropCode::ExposureTime) && isConvertible(dataType)) {
        generatedValues.emplace(service, typeRow);
    }
    const GeneratedValues* table = generatedValues ? &*generatedValues : nullptr;
    // Both values are taken by width before any conversion, so the cursor reaches the form flag
    // even if a value does not convert.
    const auto defaultBytes = takeValue(reader, width);
    const auto currentBytes = takeValue(reader, width);
    const auto defaultValue =
        convertRawValue(db, model, code, typeRow, defaultBytes.data(), dataType, generated, table);
    const auto currentValue =
        convertRawValue(db, model, code, typeRow, currentBytes.data(), dataType, generated, table);
    const uint8_t formFlag = reader.getUint8();

    std::vector<SettingValueInfo> values;
    // For a generated setting, form 1 is answered with an enumeration and the form's own bytes are
    // not read. Form 2 lists the values in the bytes. Anything else, including form 1 on a setting
    // that is not generated, offers just the current value.
    if (formFlag == 1 && generated) {
        values = code == codeValue(IPPTPropCode::ExposureTime)
                     ? generateExposureValueEnum(model, upper, lower)
                     : SettingUtils::generateEnumValues(db, typeRow, COL_IPPT_VALUE);
    } else if (formFlag == 2) {
        const bool countPresent = reader.hasBytesAvailable(2);
        const uint16_t count = countPresent ? reader.getUint16() : 0;
        // The whole list must be there before the first value is read: a count of 3 with 2-byte
        // values needs 6 bytes, and with 5 the entire descriptor is dropped instead of giving a
        // shortened list.
        if (!countPresent || !reader.hasBytesAvailable(static_cast<uint64_t>(count) * width)) {
            logLine(LogLevel::WARN, "parseDevicePropDescResponse: not enough data");
            return std::nullopt;
        }
        values.reserve(count);
        for (uint16_t i = 0; i < count; ++i) {
            const auto valueBytes = takeValue(reader, width);
            // Values that do not convert are left out, so the list can be shorter than the count.
            // Two raw values nearest the same row both stay in, as the same setting value.
            if (auto value = convertRawValue(db, model, code, typeRow, valueBytes.data(), dataType, generated, table)) {
                values.push_back(std::move(*value));
            }
        }
    } else if (currentValue) {
        values.push_back(*currentValue);
    }

    // A result needs both values; a list that converted does not make up for a missing current or
    // default.
    if (!currentValue || !defaultValue) {
        return std::nullopt;
    }
    return SettingResult{getSet == 0, currentValue->value, defaultValue->value, std::move(values)};
}

} // namespace

namespace IPPTSettingUtils {

std::optional<IPPTKavroPropCode> lookupIpptPropCode(const std::weak_ptr<DbService>& db, SettingType type) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    try {
        PObject row(service, TABLE_NAME_SETTING_TYPES);
        row.fetchByKey(static_cast<int>(type));
        if (!row.hasData()) {
            return std::nullopt;
        }
        // Keeps the low 16 bits, so a cell stored as a negative number still gives the code:
        // -10715 and 54821 both become 0xD625.
        return static_cast<IPPTKavroPropCode>(row.getDataMap()[COL_IPPT_PROPERTY_CODE].int_value() & 0xFFFF);
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, fmt::format("lookupIpptPropCode: {}", error.what()));
        return std::nullopt;
    }
}

std::optional<SettingType> lookupSettingTypeFromPropCode(const std::weak_ptr<DbService>& db, int code) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    try {
        PObject row(service, TABLE_NAME_SETTING_TYPES);
        row.fetchByCondition(propCodeCondition(code));
        if (!row.hasData()) {
            return std::nullopt;
        }
        return static_cast<SettingType>(row.getDataMap()[COL_XOV_TYPE].int_value());
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, fmt::format("lookupSettingTypeFromPropCode: {}", error.what()));
        return std::nullopt;
    }
}

std::optional<IPPTDataType> lookupDataTypeFromSettingType(const std::weak_ptr<DbService>& db, SettingType type) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    PObject row(service, TABLE_NAME_SETTING_TYPES);
    row.fetchByKey(static_cast<int>(type));
    if (!row.hasData()) {
        return std::nullopt;
    }
    return static_cast<IPPTDataType>(row.getDataMap()[COL_IPPT_VALUE_TYPE].int_value() & 0xFFFF);
}

// Finds the type that owns the value, then hands over to the overload below. The try block covers
// only that search, because the overload catches its own exceptions.
std::optional<IPPTPropValue> lookupIPPTPropValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                 SettingValue value) {
    std::optional<SettingType> type;
    try {
        type = SettingUtils::lookupSettingTypeFromValue(db, value);
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, fmt::format("lookupIPPTPropValue: {}", error.what()));
        return std::nullopt;
    }
    return type ? lookupIPPTPropValue(db, model, value, *type) : std::nullopt;
}

std::optional<IPPTPropValue> lookupIPPTPropValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                 SettingValue value, SettingType type) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    try {
        PObject typeRow(service, TABLE_NAME_SETTING_TYPES);
        typeRow.fetchByKey(static_cast<int>(type));
        if (!typeRow.hasData()) {
            return std::nullopt;
        }
        auto& typeData = typeRow.getDataMap();
        PObject valueRow(service, typeData[COL_TABLE_NAME].string_value());
        // A setting value is the row key plus the type's offset: with an offset of 1000, value
        // 1007 is row 7.
        valueRow.fetchByKey(static_cast<int>(value) - typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value());
        if (!valueRow.hasData()) {
            return std::nullopt;
        }
        const auto code = static_cast<IPPTKavroPropCode>(typeData[COL_IPPT_PROPERTY_CODE].int_value() & 0xFFFF);
        // The raw exposure time comes from getExposureValuePropValue and goes out as DT_INT32,
        // whatever the type row says. The row lookup above still applies, so a value without a row
        // is refused first.
        if (code == codeValue(IPPTPropCode::ExposureTime)) {
            return IPPTPropValue{code, getExposureValuePropValue(model, value), DT_INT32};
        }
        return IPPTPropValue{code, valueRow.getDataMap()[COL_IPPT_VALUE].int_value(),
                             static_cast<IPPTDataType>(typeData[COL_IPPT_VALUE_TYPE].int_value() & 0xFFFF)};
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, fmt::format("lookupIPPTPropValue: {}", error.what()));
        return std::nullopt;
    }
}

std::optional<SettingValueInfo> lookupPtpSettingValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                      IPPTKavroPropCode code, const unsigned char* bytes,
                                                      unsigned short dataType, bool generated) {
    const auto service = db.lock();
    // Types that do not convert are turned away before any query. No length is passed in, so
    // `bytes` must hold the full width of `dataType`.
    if (!service || !readRawValue(dataType, bytes)) {
        return std::nullopt;
    }
    try {
        PObject typeRow(service, TABLE_NAME_SETTING_TYPES);
        if (code != codeValue(IPPTPropCode::ExposureTime)) {
            typeRow.fetchByCondition(propCodeCondition(code));
        }
        return convertRawValue(db, model, code, typeRow, bytes, dataType, generated);
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, std::string("DB exception: ") + error.what());
        return std::nullopt;
    }
}

// Bytes beyond the type's size are ignored. A type that readRawValue does not convert gives
// nullopt even when the buffer is long enough.
std::optional<int> propValueToInt32(IPPTDataType dataType, const unsigned char* bytes, unsigned long long length) {
    if (length < static_cast<unsigned long long>(IPPTDataTypeToSize[dataType])) {
        return std::nullopt;
    }
    return readRawValue(dataType, bytes);
}

std::optional<SettingResult> parseDevicePropDescResponse(const std::weak_ptr<DbService>& db, CameraModel model,
                                                         std::span<const unsigned char> bytes, std::optional<int> upper,
                                                         std::optional<int> lower,
                                                         std::optional<IPPTKavroPropCode> codeOverride) {
    // The lock lasts for the whole parse, so the database stays alive across its queries.
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    try {
        return parseDescriptor(service, model, bytes, upper, lower, codeOverride);
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, fmt::format("parseDevicePropDescResponse: {}", error.what()));
        return std::nullopt;
    }
}

std::optional<SettingResult> parseDevicePropDescAnswer(const std::weak_ptr<DbService>& db, CameraModel model,
                                                       std::span<const unsigned char> bytes, IPPTKavroPropCode asked,
                                                       std::optional<int> upper, std::optional<int> lower,
                                                       std::optional<IPPTKavroPropCode> codeOverride) {
    if (bytes.size() >= 2) {
        // Compares the code in the bytes themselves, low byte first (25 D6 is 0xD625), with the
        // one asked for; the override plays no part here. Without this check, an answer about
        // another property would be returned as the asked one's values. Input shorter than two
        // bytes goes on to the parser, whose own length check rejects it.
        const auto described = static_cast<IPPTKavroPropCode>(bytes[0] | bytes[1] << 8);
        if (described != asked) {
            logLine(LogLevel::ERROR, fmt::format("parseDevicePropDescResponse: asked for property {} but the camera "
                                                 "described {}",
                                                 to_hex_string(asked), to_hex_string(described)));
            return std::nullopt;
        }
    }
    return parseDevicePropDescResponse(db, model, bytes, upper, lower, codeOverride);
}

} // namespace IPPTSettingUtils

} // namespace libkavro
