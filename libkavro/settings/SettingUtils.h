#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/DbConstants.h"
#include "db/DbService.h"
#include "db/PObject.h"
#include "db/PTable.h"
#include "foundation/CameraRecords.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

namespace libkavro {

// Translates between the settings database's rows and setting values: the type a value belongs to, the values a
// protocol offers for a type, and the value a camera speaks in a protocol column.
//
// A value row's setting value is its type's xov_first_value_offset plus its xov_value; its name is xov_name.
// Each function holds the database service for the duration of the call and answers empty (no value, empty list)
// when the service is gone. Database failures pass to the caller as dbapi::db_exception, except inside the
// nearest-value search of lookupSettingValue. Stateless and lock-free; safe on any thread as far as the database
// layer is.
class SettingUtils {
public:
    // The type with the largest first-value offset below `value` (the last such row of "setting_types").
    static std::optional<SettingType> lookupSettingTypeFromValue(const std::weak_ptr<DbService>& db,
                                                                 SettingValue value);

    // The values of `type` that have a value in `column`, in table order.
    static std::vector<SettingValueInfo> generateEnumValues(const std::weak_ptr<DbService>& db, PObject& type,
                                                            const std::string& column);

    // Always holds a value.
    static std::optional<SettingValueInfo> buildSettingValueFromRow(PObject& row, int32_t offset);

    // The row of `type` whose protocol value in `column` lies nearest to `protocolValue`; of equally near rows the
    // first. In the text column "epxt_value" a row's value is the integer its text begins with; rows without one
    // are skipped.
    static std::optional<SettingValueInfo> findNearestSettingValue(const std::weak_ptr<DbService>& db, PObject& type,
                                                                   int32_t offset, int32_t protocolValue,
                                                                   const std::string& column);

    // The first row of `type` whose `column` equals `protocolValue`; failing that, with `nearest`, the row nearest
    // to the integer the text begins with. No value when neither finds a row.
    static std::optional<SettingValueInfo> lookupSettingValue(const std::weak_ptr<DbService>& db, PObject& type,
                                                              const std::string& column,
                                                              const std::string& protocolValue, bool nearest);
};

} // namespace libkavro
