#pragma once

#include <compare>
#include <string>
#include <vector>

namespace libkavro {

// A firmware version: dotted decimal ("2.1.5") or the two-part hexadecimal EPPN form ("2.1A" is
// 2.1.10), ordered so that both forms compare correctly with each other.
//
// - Parts are compared as texts padded with leading zeros, so numbers order by value and letters by
//   character code; missing parts count as "0".
// - Any two-part version with a two-character second part is read as hexadecimal: "1.10" is
//   1.1.0 and orders below "1.9".
// - A left operand without parts, or a part that is not hexadecimal where hexadecimal is read,
//   makes the comparison unordered (logged at WARN); `==` then compares the texts. Only the left
//   operand is tested for parts: an empty right one counts as 0.0.
class Version {
public:
    Version() = default;
    explicit Version(const std::string& text);

    std::partial_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const;

    // The dotted decimal form of a two-part hexadecimal version, else a copy. Throws the standard
    // conversion errors for parts that are not hexadecimal.
    Version toDecimal() const;
    bool isEppnHexVersion() const;
    // The EPPN form of a dotted decimal version ("1.10.11" gives "1.AB", or "1.A.B" with the
    // separator); a copy when already in that form, or when it has fewer than three parts or a part
    // that is not a number (logged at WARN).
    Version toEppnHex(bool withSeparator) const;

    std::vector<std::string> parts;
    std::string text;
    std::string prefix;
};

} // namespace libkavro
