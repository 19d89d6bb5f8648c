#pragma once

#include <optional>

namespace libkavro::setting_tables {

// An empty column of a setting table: a model family or version without a value for that row.
inline constexpr std::nullopt_t none = std::nullopt;

} // namespace libkavro::setting_tables
