#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

namespace libkavro::detail {

// Formats a present optional exactly as its value with the same format options; an empty one as
// "nullopt", whatever the options.
template <typename T>
struct OptionalFormatter : fmt::formatter<T> {
    template <typename FormatContext>
    auto format(const std::optional<T>& value, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (!value) {
            return fmt::format_to(ctx.out(), "nullopt");
        }
        return fmt::formatter<T>::format(*value, ctx);
    }
};

} // namespace libkavro::detail

template <>
struct fmt::formatter<std::optional<double>> : libkavro::detail::OptionalFormatter<double> {};
template <>
struct fmt::formatter<std::optional<std::string>> : libkavro::detail::OptionalFormatter<std::string> {};
template <>
struct fmt::formatter<std::optional<unsigned long long>> : libkavro::detail::OptionalFormatter<unsigned long long> {};
