/*
 * Flushes the loggers and streams, then leaves the process through `_exit` or passes the code to
 * the installed handler.
 */
#include "platform/ProcessEnd.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex gEndMutex; // guards `gEndHandler`; a leaf lock
ProcessEndHandler gEndHandler;

} // namespace

void endProcess(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ProcessEndHandler handler;
    {
        std::lock_guard lock(gEndMutex);
        // Copied so that the handler runs unlocked and may itself call `setProcessEndHandler`,
        // which takes the same non-recursive mutex.
        handler = gEndHandler;
    }
    if (handler) {
        handler(code);
        return;
    }
    ::_exit(code);
}

void setProcessEndHandler(ProcessEndHandler handler) {
    std::lock_guard lock(gEndMutex);
    gEndHandler = std::move(handler);
}
