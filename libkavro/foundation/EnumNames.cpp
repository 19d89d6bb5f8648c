/*
 * Turns an enumeration's number into text by indexing a table of names; one lookup with its
 * fallback rule serves both the stream writer and the string maker, which fall back to the number
 * when it yields nullptr.
 */
#include "foundation/EnumNames.h"

#include <ostream>

namespace libkavro {

namespace {

// The name for `value`, or nullptr when the rule is to print the number.
const char* nameOf(int32_t value, std::span<const char* const> names, UnnamedRule rule) {
    if (value >= 0 && static_cast<std::size_t>(value) < names.size()) {
        return names[static_cast<std::size_t>(value)];
    }
    // front() and back() are undefined on an empty span, so an empty table gives the number under
    // every rule.
    if (names.empty()) {
        return nullptr;
    }
    switch (rule) {
    case UnnamedRule::First: return names.front();
    case UnnamedRule::Last: return names.back();
    case UnnamedRule::PrintNumber: break;
    }
    return nullptr;
}

} // namespace

std::ostream& writeEnumName(std::ostream& out, int32_t value, std::span<const char* const> names, UnnamedRule rule) {
    if (const char* name = nameOf(value, names, rule)) {
        return out << name;
    }
    return out << value;
}

std::string enumName(int32_t value, std::span<const char* const> names, UnnamedRule rule) {
    if (const char* name = nameOf(value, names, rule)) {
        return name;
    }
    return std::to_string(value);
}

} // namespace libkavro
