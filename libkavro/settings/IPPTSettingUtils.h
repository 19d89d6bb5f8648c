#pragma once

#include "db/DbService.h"
#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/IPPTTypes.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>

namespace libkavro {

// A 16-bit vendor device property code.
using IPPTKavroPropCode = uint16_t;

// What a setting value is on the wire: the property that carries it, its raw value and the property's data type.
struct IPPTPropValue {
    IPPTKavroPropCode propCode = 0;
    int32_t propValue = 0;
    IPPTDataType dataType = DT_UNDEF;

    friend bool operator==(const IPPTPropValue&, const IPPTPropValue&) = default;
};

namespace std_patch {
// The number in decimal, as it goes into a database condition.
template <typename T>
std::string to_string(T value) {
    std::ostringstream text;
    text << +value;
    return text.str();
}
} // namespace std_patch

// Translates between setting types and values and the vendor's property codes and raw property values, with the
// settings database as the table; reads the DevicePropDesc dataset. Talks to no camera.
//
// Every function locks the database service first and answers empty when it is gone. Failures answer empty (the
// database's errors are caught and logged where stated) except `lookupDataTypeFromSettingType`, which passes the
// database's exception on. Stateless: any thread, any number at once.
namespace IPPTSettingUtils {

// Empty for a type without a vendor code (logged); 0 for COLORMODE, whose property depends on the camera.
std::optional<IPPTKavroPropCode> lookupIpptPropCode(const std::weak_ptr<DbService>& db, SettingType type);

// Code 0 finds COLORMODE.
std::optional<SettingType> lookupSettingTypeFromPropCode(const std::weak_ptr<DbService>& db, int code);

// Throws dbapi::db_exception for a type without a data type.
std::optional<IPPTDataType> lookupDataTypeFromSettingType(const std::weak_ptr<DbService>& db, SettingType type);

// The property, raw value and data type of `value`; exposure times come from the model's own table.
std::optional<IPPTPropValue> lookupIPPTPropValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                 SettingValue value);
// The same, for a value whose setting type the caller has looked up already.
std::optional<IPPTPropValue> lookupIPPTPropValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                 SettingValue value, SettingType type);

// The setting value of the raw value at `bytes` (which must hold one value of `dataType`). With `generated`, a
// raw value without its own row takes the nearest row's. The exposure time always answers (its table, not the
// database). Only the 8-bit unsigned, 16- and 32-bit types convert.
std::optional<SettingValueInfo> lookupPtpSettingValue(const std::weak_ptr<DbService>& db, CameraModel model,
                                                      IPPTKavroPropCode code, const unsigned char* bytes,
                                                      unsigned short dataType, bool generated);

// The raw value as a signed 32-bit number (32-bit types keep their bits); empty when `length` is short of the
// type's size or the type is not an 8-bit unsigned, 16- or 32-bit one.
std::optional<int> propValueToInt32(IPPTDataType dataType, const unsigned char* bytes, unsigned long long length);

// The SettingResult of one DevicePropDesc dataset, read within `bytes`: read-only when GetSet is 0, the current
// and factory default values, and the offered values that the database knows (in the camera's order). `upper`
// and `lower` bound a generated exposure-time list; `codeOverride` converts the values as another property's.
// Empty when the dataset is short, of an unconvertible type or of an unknown property, or when its current or
// default value is unknown.
std::optional<SettingResult> parseDevicePropDescResponse(const std::weak_ptr<DbService>& db, CameraModel model,
                                                         std::span<const unsigned char> bytes, std::optional<int> upper,
                                                         std::optional<int> lower,
                                                         std::optional<IPPTKavroPropCode> codeOverride);

// The same for the camera's answer to GetDevicePropDesc(`asked`): a dataset that describes another property is a
// broken answer and yields nothing (logged), whatever `codeOverride` converts the values as.
std::optional<SettingResult> parseDevicePropDescAnswer(const std::weak_ptr<DbService>& db, CameraModel model,
                                                       std::span<const unsigned char> bytes, IPPTKavroPropCode asked,
                                                       std::optional<int> upper, std::optional<int> lower,
                                                       std::optional<IPPTKavroPropCode> codeOverride);

} // namespace IPPTSettingUtils

} // namespace libkavro
