#pragma once

#include <functional>

// Posted on the default centre, object the application, on the thread that asks to terminate.
inline constexpr const char* NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
// Posted on the workspace's centre when the machine wakes; nothing here ever sleeps, so it comes
// only from tests.
inline constexpr const char* NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

class NSNotificationCenter;

// The process's application object: it runs the main run loop and ends the process.
//
// terminate() may be called from any thread. It posts the will-terminate notification on the
// calling thread and ends the process with status 0 through the shared process end
// (platform/ProcessEnd.h): logs and standard streams flushed, then _exit, so nothing is destroyed
// that other threads still use (global-queue items may be in the middle of their work). Tests
// replace the exit with their own.
class NSApplication {
public:
    using ExitHandler = std::function<void(int status)>;

    static NSApplication& sharedApplication();

    // Runs the main run loop; returns only when it stops without the process ending.
    int run();
    void terminate();

    // The exit made by terminate() (the shared process end's handler); null restores _exit.
    void setExitHandler(ExitHandler handler);

private:
    NSApplication() = default;
};

// The workspace's own notification centre, where the wake notification is posted.
class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();
    NSNotificationCenter& notificationCenter();

private:
    NSWorkspace() = default;
};

// Runs the shared application's main run loop and returns its result.
int NSApplicationMain(int argc, const char** argv);
