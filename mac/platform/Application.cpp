#include "platform/Application.h"

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex gExitMutex; // guards `gExitHandler`; a leaf lock
NSApplication::ExitHandler gExitHandler;

} // namespace

NSApplication& NSApplication::sharedApplication() {
    static auto* application = new NSApplication;
    return *application;
}

int NSApplication::run() {
    NSRunLoop::mainRunLoop().run();
    return 0;
}

void NSApplication::terminate() {
    NSNotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, this);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ExitHandler handler;
    {
        std::lock_guard lock(gExitMutex);
        handler = gExitHandler;
    }
    if (handler) {
        handler(0);
        return;
    }
    ::_exit(0);
}

void NSApplication::setExitHandler(ExitHandler handler) {
    std::lock_guard lock(gExitMutex);
    gExitHandler = std::move(handler);
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static auto* workspace = new NSWorkspace;
    return *workspace;
}

NSNotificationCenter& NSWorkspace::notificationCenter() {
    static auto* center = new NSNotificationCenter;
    return *center;
}

int NSApplicationMain(int, const char**) { return NSApplication::sharedApplication().run(); }
