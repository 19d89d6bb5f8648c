/*
 * Gives setting types and setting values their names, as stream output or as a string. Both list
 * files are included twice, once to make the table of names and once to make the enumerators in
 * the same order. The enumerators serve the compile-time check that number and position agree,
 * which lets the functions at the end look a name up by number.
 */
#include <cstddef>
#include <ostream>

#include "foundation/EnumNames.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

namespace libkavro {

namespace {

// The name tables are read by number, so each list must number its entries 0, 1, 2, ... in the order written.
template <typename Enum, size_t N>
constexpr bool numberedInOrder(const Enum (&listed)[N]) {
    // A gap, a duplicate or a swap fails: the numbers 0, 1, 3 stop at position 2.
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(listed[i]) != i) return false;
    }
    return true;
}

// Plain arrays: a deduced std::array of several hundred entries exceeds some compilers' template limits.
constexpr const char* settingTypeNames[] = {
#define KAVRO_SETTING_TYPE(name, number) #name,
#include "foundation/SettingTypeList.h"
#undef KAVRO_SETTING_TYPE
};

constexpr SettingType listedSettingTypes[] = {
#define KAVRO_SETTING_TYPE(name, number) SettingType::name,
#include "foundation/SettingTypeList.h"
#undef KAVRO_SETTING_TYPE
};
// Without this, a misnumbered row would compile and lend its setting another one's name.
static_assert(numberedInOrder(listedSettingTypes));

constexpr const char* settingValueNames[] = {
#define KAVRO_SETTING_VALUE(name, number) #name,
#include "foundation/SettingValueList.h"
#undef KAVRO_SETTING_VALUE
};

constexpr SettingValue listedSettingValues[] = {
#define KAVRO_SETTING_VALUE(name, number) SettingValue::name,
#include "foundation/SettingValueList.h"
#undef KAVRO_SETTING_VALUE
};
static_assert(numberedInOrder(listedSettingValues));

} // namespace

// Uses the same table and `UnnamedRule` as `toString` below; change them together so both give the
// same text.
std::ostream& operator<<(std::ostream& out, SettingType value) {
    return writeEnumName(out, static_cast<int32_t>(value), settingTypeNames, UnnamedRule::First);
}

std::string toString(SettingType value) {
    return enumName(static_cast<int32_t>(value), settingTypeNames, UnnamedRule::First);
}

std::ostream& operator<<(std::ostream& out, SettingValue value) {
    return writeEnumName(out, static_cast<int32_t>(value), settingValueNames, UnnamedRule::First);
}

std::string toString(SettingValue value) {
    return enumName(static_cast<int32_t>(value), settingValueNames, UnnamedRule::First);
}

} // namespace libkavro
