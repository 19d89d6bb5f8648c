/*
 * Looks the logger up on each call, so a "main" registered later is picked up.
 */
#include "ShellLog.h"

#include "LibkavroGlue.h"

std::shared_ptr<spdlog::logger> shellLogger() {
    if (auto main = spdlog::get("main")) {
        return main;
    }
    return logger;
}
