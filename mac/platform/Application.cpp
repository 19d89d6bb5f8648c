/*
 * Runs the main run loop and ends the process. The shared objects are made on first use and never
 * deleted, so threads still working while the process ends can go on using them.
 */
#include "platform/Application.h"

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

#include "platform/ProcessEnd.h"

NSApplication& NSApplication::sharedApplication() {
    static auto* application = new NSApplication;
    return *application;
}

int NSApplication::run() {
    NSRunLoop::mainRunLoop().run();
    return 0;
}

void NSApplication::terminate() {
    // Posted before the end because observers run inside this call; after endProcess they might
    // never run.
    NSNotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, this);
    endProcess(0);
}

void NSApplication::setExitHandler(ExitHandler handler) { setProcessEndHandler(std::move(handler)); }

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static auto* workspace = new NSWorkspace;
    return *workspace;
}

NSNotificationCenter& NSWorkspace::notificationCenter() {
    // A centre apart from the default one: observers of the wake notification must register here.
    static auto* center = new NSNotificationCenter;
    return *center;
}

int NSApplicationMain(int, const char**) { return NSApplication::sharedApplication().run(); }
