// kavro-tether: the macOS program. The host starts it without arguments and talks to it in
// frames over standard input and output.
#include "LibkavroGlue.h"
#include "MacUSBCameraDelegate.h"
#include "ShellLog.h"
#include "TetherServiceCore.h"
#include "TetherTask.h"

#include "platform/Application.h"
#include "platform/FileHandle.h"
#include "platform/Folders.h"
#include "platform/ProcessEnd.h"
#include "platform/StandardDescriptors.h"

#include <exception>

int main(int argc, const char** argv) {
    openClosedStandardDescriptors(); // before the log opens: standard output is the host link
    NSApplication::sharedApplication();
    setupLogger(NSHomeDirectory() + "/Library/Logs/kavro-tether.log");
    try {
        // Lives to the end of the process, which ends through terminate, never by returning.
        new TetherTask(NSFileHandle::fileHandleWithStandardInput(), NSFileHandle::fileHandleWithStandardOutput(),
                       [](const libkavro::HeldFolder& cacheFolder) {
                           return makeTetherServiceCore(std::make_shared<MacUSBCameraDelegate>(), cacheFolder, false);
                       });
    } catch (const std::exception& error) {
        // As the Windows program ends a start it cannot make: logged, status 1.
        shellLogger()->error("kavro-tether: start-up failed: {}", error.what());
        endProcess(1);
    }
    return NSApplicationMain(argc, argv);
}
