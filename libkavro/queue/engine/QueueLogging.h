#pragma once

#include <string>

namespace libkavro::detail {

// Logs at FATAL with the library tag. Never throws: the task engine logs from paths (worker
// fallbacks, completion threads) where an exception has nowhere to go.
void logFatal(const std::string& message) noexcept;

} // namespace libkavro::detail
