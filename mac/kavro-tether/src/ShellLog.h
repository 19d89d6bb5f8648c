#pragma once

#include <spdlog/spdlog.h>

#include <memory>

// The application log the shell writes to: the core's `logger`, which start-up makes the logger "main" (standard
// error and the log file) and which is a logger on standard error before that. Standard output carries frames only,
// so no line ever goes there.
std::shared_ptr<spdlog::logger> shellLogger();
