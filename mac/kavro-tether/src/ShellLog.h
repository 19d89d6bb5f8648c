#pragma once

#include <spdlog/spdlog.h>

#include <memory>

// The application log the shell writes to: the logger "main", which the program's start-up makes (standard error
// and the log file) and which tests may put in place; else the core's `logger`, on standard error. Standard output
// carries frames only, so no line ever goes there.
std::shared_ptr<spdlog::logger> shellLogger();
