#include "ShellLog.h"

#include "LibkavroGlue.h"

std::shared_ptr<spdlog::logger> shellLogger() { return logger; }
