/*
 * Parses firmware versions into dotted parts, orders them and converts between the decimal and
 * hexadecimal forms. Comparison first brings both sides to decimal, then compares part by part as
 * padded text. Equality builds on that ordering and falls back to the raw text when there is none.
 * Conversions return new objects and leave the operands unchanged.
 */
#include "foundation/Version.h"

#include "foundation/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace libkavro {

// Text from the first hyphen on stays in `text` but not in the parts, so ordering ignores it:
// "2.1.5-x" gives 2, 1 and 5.
Version::Version(const std::string& text) : text(text), prefix(text.substr(0, text.find('-'))) {
    std::size_t start = 0;
    for (std::size_t dot = prefix.find('.'); dot != std::string::npos; dot = prefix.find('.', start)) {
        parts.push_back(prefix.substr(start, dot - start));
        start = dot + 1;
    }
    // A trailing dot adds no empty part, whereas two dots in a row do.
    if (start < prefix.size()) parts.push_back(prefix.substr(start));
}

bool Version::isEppnHexVersion() const { return parts.size() == 2 && parts[0].size() == 1 && parts[1].size() == 2; }

Version Version::toDecimal() const {
    // Looser than `isEppnHexVersion`: the first part may have any length and is read as
    // hexadecimal too, so "10.1A" becomes 16.1.10.
    if (parts.size() != 2 || parts[1].size() != 2) return *this;
    const std::string pieces[] = {parts[0], parts[1].substr(0, 1), parts[1].substr(1, 1)};
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += '.';
        joined += std::to_string(std::stoll(piece, nullptr, 16));
    }
    return Version(joined);
}

std::partial_ordering Version::operator<=>(const Version& other) const {
    if (parts.empty()) {
        logMessage(LogLevel::WARN, "Version::compare: version comparison failed - a version was not parsed correctly",
                   DefaultLogTag);
        return std::partial_ordering::unordered;
    }
    std::vector<std::string> left, right;
    try {
        left = toDecimal().parts;
        right = other.toDecimal().parts;
    } catch (...) {
        logMessage(LogLevel::WARN, "Version::compare: version comparison failed - could not convert version to decimal",
                   DefaultLogTag);
        return std::partial_ordering::unordered;
    }
    const std::size_t count = std::max(left.size(), right.size());
    // Missing parts become "0", which makes "2.1" and "2.1.0" equivalent.
    left.resize(count, "0");
    right.resize(count, "0");
    for (std::size_t i = 0; i < count; ++i) {
        std::string& a = left[i];
        std::string& b = right[i];
        const std::size_t width = std::max(a.size(), b.size());
        // Without equal widths "10" would sort before "9"; padded, "09" comes before "10". The
        // strings are local copies, so the versions keep their parts.
        a.insert(0, width - a.size(), '0');
        b.insert(0, width - b.size(), '0');
        if (const int c = a.compare(b); c != 0)
            return c < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
    }
    return std::partial_ordering::equivalent;
}

bool Version::operator==(const Version& other) const {
    const auto order = *this <=> other;
    // Without this fallback a version with no parts would not even equal itself.
    if (order == std::partial_ordering::unordered) return text == other.text;
    return order == std::partial_ordering::equivalent;
}

Version Version::toEppnHex(bool withSeparator) const {
    if (isEppnHexVersion()) return *this;
    try {
        // Thrown to reach the handler below, so that too few parts and a non-numeric part end
        // alike: a warning and an unchanged copy.
        if (parts.size() < 3) throw std::invalid_argument("fewer than three parts");
        uint16_t numbers[3];
        for (int i = 0; i < 3; ++i) numbers[i] = static_cast<uint16_t>(std::stoul(parts[i], nullptr, 10));
        // Parts after the third are dropped. 2.1.10 becomes "2.1A".
        return Version(fmt::format("{}.{:X}{}{:X}", numbers[0], numbers[1], withSeparator ? "." : "", numbers[2]));
    } catch (const std::exception&) {
        logMessage(LogLevel::WARN, fmt::format("Version: failed to convert {} to hex", text), DefaultLogTag);
        return *this;
    }
}

} // namespace libkavro
