#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

// The application log the shell writes to: the logger "main" once start-up has made it, else a
// logger on standard error. Standard output carries frames only, so no line ever goes there.
std::shared_ptr<spdlog::logger> shellLogger();

// Makes the logger "main" with a standard-error sink and a sink appending to `path`, at debug
// level, flushing on warnings. Stands in for the core's log set-up until the core joins the
// program; a file that cannot be opened leaves the log on standard error alone.
void startShellLog(const std::string& path);
