// kavro-tether: the macOS program. The host starts it without arguments and talks to it in
// frames over standard input and output.
#include "ShellLog.h"
#include "TetherTask.h"

#include "platform/Application.h"
#include "platform/FileHandle.h"
#include "platform/Folders.h"

int main(int argc, const char** argv) {
    NSApplication::sharedApplication();
    startShellLog(NSHomeDirectory() + "/Library/Logs/kavro-tether.log");
    shellLogger()->info("kavro-tether started");
    // The core (tether service and camera library) joins here; until then every request is logged
    // and dropped.
    const TetherCoreFactory makeCore;
    // Lives to the end of the process, which ends through terminate, never by returning.
    new TetherTask(NSFileHandle::fileHandleWithStandardInput(), NSFileHandle::fileHandleWithStandardOutput(), makeCore);
    return NSApplicationMain(argc, argv);
}
