/*
 * Reads an exposure length in seconds out of two spellings, enumerator names and shutter labels.
 * Each function strips what is particular to its spelling and leaves the rest to shared number and
 * fraction readers, which give no value unless they can use the whole text.
 */
#include "support/ExposureSeconds.h"

#include <charconv>

namespace testsupport {
namespace {

std::optional<double> _number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parser stops at the first character it cannot use, so "30x" is refused here rather than
    // read as 30.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "a/b", "aSEPb" or "a" (with `separator` between numerator and denominator).
std::optional<double> _fraction(std::string_view text, std::string_view separator) {
    if (const auto at = text.find(separator); at != std::string_view::npos) {
        const auto numerator = _number(text.substr(0, at));
        const auto denominator = _number(text.substr(at + separator.size()));
        if (!numerator || !denominator || *denominator == 0) {
            return std::nullopt;
        }
        return *numerator / *denominator;
    }
    return _number(text);
}

} // namespace

std::optional<double> exposureSecondsOfName(std::string_view name) {
    constexpr std::string_view prefix = "EXPOSURE_TIME_";
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    if (name.ends_with('M') || name.ends_with('m')) {
        name.remove_suffix(1);
        const auto minutes = _number(name);
        return minutes ? std::optional(*minutes * 60) : std::nullopt;
    }
    // "8_DIV_5" gives 1.6; "30" has no separator and is read as a plain 30.
    return _fraction(name, "_DIV_");
}

std::optional<double> exposureSecondsOfLabel(std::string_view label) {
    if (label.ends_with('m')) {
        label.remove_suffix(1);
        const auto minutes = _number(label);
        return minutes ? std::optional(*minutes * 60) : std::nullopt;
    }
    if (label.ends_with('s')) {
        label.remove_suffix(1);
        return _number(label);
    }
    // Without a suffix only "1/..." counts: "1/125" gives 0.008, a bare "2" nothing.
    if (!label.starts_with("1/")) {
        return std::nullopt;
    }
    return _fraction(label, "/");
}

} // namespace testsupport
