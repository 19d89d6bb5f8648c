/*
 * Translates between setting values and database rows. The type table gives each type the name of
 * its value table and a first-value offset, and every function here adds, compares or passes on
 * that offset. A protocol value is first matched exactly by SQL in the protocol's column, and only
 * on request by a scan for the nearest number; both ways end in buildSettingValueFromRow.
 */
#include "settings/SettingUtils.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace libkavro {
namespace {

// The decimal integer at the start of `text` (after blanks, with an optional sign), if it fits in 32 bits.
std::optional<int32_t> _leadingInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
    // would reject a good number.
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    // An unmoved end pointer means no digits were found. "12abc" yields 12, while "3000000000"
    // fits a long long but not 32 bits and yields nothing.
    if (end == begin || errno == ERANGE || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(number);
}

// `text` as an SQL string literal. The camera's protocol value is outside input, so its quotes are doubled rather
// than allowed to end the literal.
std::string _sqlTextLiteral(const std::string& text) {
    // For example a'b becomes 'a''b', which SQL reads back as the original three characters.
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
}

} // namespace

std::optional<SettingType> SettingUtils::lookupSettingTypeFromValue(const std::weak_ptr<DbService>& db,
                                                                    SettingValue value) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    // The comparison is strict, so a type with offset 100 owns values from 101 on, and 100 itself
    // falls to the type before it. Taking the last match relies on the rows coming in ascending
    // offset order.
    auto types = service->getTable(TABLE_NAME_SETTING_TYPES)
                     ->getAllMatching(COL_XOV_FIRST_VALUE_OFFSET + " < " + std::to_string(static_cast<int32_t>(value)));
    if (types.empty()) {
        return std::nullopt;
    }
    // Types without values share their offset with the next type; the last row is the one that owns the value.
    return static_cast<SettingType>(types.back().getDataMap()[COL_XOV_TYPE].int_value());
}

std::vector<SettingValueInfo> SettingUtils::generateEnumValues(const std::weak_ptr<DbService>& db, PObject& type,
                                                               const std::string& column) {
    const auto service = db.lock();
    if (!service) {
        return {};
    }
    auto& typeData = type.getDataMap();
    const int32_t offset = typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value();
    std::vector<SettingValueInfo> values;
    for (auto& row : service->getTable(typeData[COL_TABLE_NAME].string_value())->getAll()) {
        // A null cell means this protocol has no such value, so the row is left out of the list.
        if (!row.getDataMap()[column].is_null()) {
            values.push_back(*buildSettingValueFromRow(row, offset));
        }
    }
    return values;
}

// With offset 300, a row whose xov_value is 7 becomes setting value 307.
std::optional<SettingValueInfo> SettingUtils::buildSettingValueFromRow(PObject& row, int32_t offset) {
    auto& data = row.getDataMap();
    return SettingValueInfo{static_cast<SettingValue>(offset + data[COL_XOV_VALUE].int_value()),
                            data[COL_XOV_NAME].string_value()};
}

std::optional<SettingValueInfo> SettingUtils::findNearestSettingValue(const std::weak_ptr<DbService>& db, PObject& type,
                                                                      int32_t offset, int32_t protocolValue,
                                                                      const std::string& column) {
    const auto service = db.lock();
    if (!service) {
        return std::nullopt;
    }
    auto rows = service->getTable(type.getDataMap()[COL_TABLE_NAME].string_value())->getAll();
    // Points into `rows`, which therefore has to stay alive and unchanged until the result is
    // built.
    PObject* nearest = nullptr;
    // 64 bits, so that the distance between two 32-bit values cannot overflow.
    int64_t nearestDistance = std::numeric_limits<int32_t>::max();
    for (auto& row : rows) {
        const auto& cell = row.getDataMap()[column];
        if (cell.is_null()) {
            continue;
        }
        std::optional<int64_t> rowValue;
        // The text column needs parsing; the other columns are read directly as integers.
        if (column == COL_EPXT_VALUE) {
            rowValue = _leadingInteger(cell.string_value());
        } else {
            rowValue = cell.int_value();
        }
        if (!rowValue) {
            continue;
        }
        const int64_t distance = std::llabs(*rowValue - protocolValue);
        // Strict, so a tie keeps the earlier row: for 10, rows 8 and 12 give 8. A row 2147483647
        // or more away is never chosen.
        if (distance < nearestDistance) {
            nearest = &row;
            nearestDistance = distance;
        }
    }
    if (!nearest) {
        return std::nullopt;
    }
    return buildSettingValueFromRow(*nearest, offset);
}

std::optional<SettingValueInfo> SettingUtils::lookupSettingValue(const std::weak_ptr<DbService>& db, PObject& type,
                                                                 const std::string& column,
                                                                 const std::string& protocolValue, bool nearest) {
    const auto service = db.lock();
    if (!service || !type.hasData()) {
        return std::nullopt;
    }
    auto& typeData = type.getDataMap();
    const int32_t offset = typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value();
    PObject row(service, typeData[COL_TABLE_NAME].string_value());
    // The exact match comes first, so a nearby row can never displace an equal one.
    row.fetchByCondition(column + " = " + _sqlTextLiteral(protocolValue));
    if (row.hasData()) {
        return buildSettingValueFromRow(row, offset);
    }
    if (!nearest) {
        return std::nullopt;
    }
    try {
        // With rows 100 and 110, a wanted "104" gives the row of 100, at distance 4 against 6.
        // Text that starts with no integer gives no value.
        const auto wanted = _leadingInteger(protocolValue);
        return wanted ? findNearestSettingValue(db, type, offset, *wanted, column) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace libkavro
