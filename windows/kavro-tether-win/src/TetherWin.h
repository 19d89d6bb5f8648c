#pragma once

#include "OutgoingQueue.h"
#include "PipeLink.h"
#include "TetherCore.h"

#include "platform/WinTypes.h"
#include "platform/WinUser.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

// The Windows program's process: start-up, a window that is never shown, a 200 ms timer, the message loop, and the
// pipe link that ends it.
//
// - Start-up builds logging, the host link's queue (installed before the core exists, so the core's first messages
//   wait there), the cache folder, the core, browsing, and the service mutex, before the window, the pipe thread and
//   the timer exist.
// - The main thread runs the message loop: each WM_TIMER of timer 1 runs the core's idle hook under the service
//   mutex (an abandoned mutex is the tick's: it runs, then releases it); a tick that finds the mutex held by a
//   request skips the hook rather than wait, so the loop always reaches the WM_CLOSE that ends the process. WM_CLOSE,
//   which the pipe link posts when it ends, and WM_COMMAND 105 destroy the window; WM_DESTROY ends the loop with exit
//   code 0.
// - Nothing is torn down at the end: wWinMain returns the loop's code and the shared process end (flushed logs,
//   _exit) ends the threads where they are.
// - Failures at start: an exception from building the core (the library's "Could not init Database", a cache folder
//   that is no folder, no temporary folder) is logged and makes wWinMain return 1; a window that cannot be made
//   makes it return 0.

// The class and title of the hidden window, and the one timer's identifier and period.
inline constexpr LPCWSTR kWindowClass = u"Kavro Tether";
inline constexpr LPCWSTR kWindowTitle = u"kavro-tether";
inline constexpr UINT_PTR kIdleTimer = 1;
inline constexpr UINT kIdleTimerPeriod = 200;
// The command that closes the program from outside, as WM_CLOSE does.
inline constexpr WORD kExitCommand = 105;

// The process-wide state; each item is made once at start and kept until the process ends.
struct TetherWinProcess {
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    std::unique_ptr<TetherCore> tetherService;
    HANDLE serviceMutex = nullptr;
    std::atomic<HWND> mainWindow{nullptr};
    std::unique_ptr<PipeLink> pipeLink;
};
TetherWinProcess& tetherWinProcess();

// The program's entry. `makeCore` builds the core on the cache folder; the program's own is the tether service over
// the USB transport.
int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);
int runTetherWin(HINSTANCE instance, const TetherCoreFactory& makeCore);

// Logging, the host link's queue, the core (when there is none yet) and the service mutex (when there is none yet).
void initApplication(const TetherCoreFactory& makeCore);
// The documents folder followed by "kavro-tether-binary.log", as UTF-8; empty when there is no documents folder.
std::string getLogFilePath();
// The temporary folder followed by "kavro-tether", made when missing and private to the user, held open (see
// PrivateFolder.h); throws std::runtime_error when there is no temporary folder or the folder cannot be used.
libkavro::HeldFolder getCacheDirectory();
LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void onIdleTimer();
BOOL postToMainWindow(UINT message, WPARAM wParam, LPARAM lParam);
