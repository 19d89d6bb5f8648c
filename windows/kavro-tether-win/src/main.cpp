// kavro-tether-win: the Windows program. The host starts it without arguments and talks to it over two named pipes.
// On the platform its runtime calls wWinMain; here this entry does, and then ends the process the platform's way,
// without destroying what threads still use.
#include "TetherWin.h"

#include "platform/ProcessEnd.h"
#include "platform/StandardDescriptors.h"

int main() {
    openClosedStandardDescriptors(); // before the log opens, so that the console sink never writes into it
    WCHAR commandLine[] = u"";
    endProcess(wWinMain(GetModuleHandleW(nullptr), nullptr, commandLine, SW_SHOWDEFAULT));
}
