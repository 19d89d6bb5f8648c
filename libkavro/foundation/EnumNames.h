#pragma once

// Shared by the enumeration printers of the library; not part of the public interface.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace libkavro {

// What a printer writes for a number that is none of its enumerators. Log texts print whatever a caller holds,
// so no rule ever reads outside the name table.
enum class UnnamedRule {
    PrintNumber, // the number in decimal
    First,       // the name of value 0
    Last,        // the name of the last value (two-valued enumerations: every number but 0 is the second)
};

// Writes the name of `value` from `names` as one formatted string, so the stream's width and fill apply.
std::ostream& writeEnumName(std::ostream& out, int32_t value, std::span<const char* const> names, UnnamedRule rule);

std::string enumName(int32_t value, std::span<const char* const> names, UnnamedRule rule);

} // namespace libkavro
