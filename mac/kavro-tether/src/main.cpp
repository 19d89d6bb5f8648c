// kavro-tether: the macOS program. The host starts it without arguments and talks to it in
// frames over standard input and output.
#include "LibkavroGlue.h"
#include "MacUSBCameraDelegate.h"
#include "TetherServiceCore.h"
#include "TetherTask.h"

#include "platform/Application.h"
#include "platform/FileHandle.h"
#include "platform/Folders.h"

int main(int argc, const char** argv) {
    NSApplication::sharedApplication();
    setupLogger(NSHomeDirectory() + "/Library/Logs/kavro-tether.log");
    // Lives to the end of the process, which ends through terminate, never by returning.
    new TetherTask(NSFileHandle::fileHandleWithStandardInput(), NSFileHandle::fileHandleWithStandardOutput(),
                   [](const std::string& cacheFolder) {
                       return makeTetherServiceCore(std::make_shared<MacUSBCameraDelegate>(), cacheFolder, false);
                   });
    return NSApplicationMain(argc, argv);
}
