/*
 * Runs the tether service as a windowed process whose window only receives messages. wWinMain
 * passes a core factory to runTetherWin, which registers the window class, has initApplication
 * fill the shared process state, then makes the window, the pipe link and the timer before it
 * enters the message loop. The order matters: the pipe link takes the core, the queue and the
 * mutex from that state, and posts through a window handle that must already be stored. From then
 * on the main thread reaches the core through timer ticks, guarded by the service mutex.
 */
#include "TetherWin.h"

#include "HostLink.h"
#include "LibkavroGlue.h"
#include "PrivateFolder.h"
#include "TetherServiceCore.h"
#include "WinUSBCameraDelegate.h"

#include "platform/ShellFolders.h"
#include "platform/Synch.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

TetherWinProcess& tetherWinProcess() {
    // Never destroyed: the pipe thread and the core's threads use it until the process ends.
    static auto* process = new TetherWinProcess;
    return *process;
}

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    return runTetherWin(instance, [](const libkavro::HeldFolder& cacheFolder) {
        return makeTetherServiceCore(std::make_shared<WinUSBCameraDelegate>(), cacheFolder, true);
    });
}

int runTetherWin(HINSTANCE instance, const TetherCoreFactory& makeCore) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(107));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A class brush given as a system colour is the colour's index plus one, so that index 0 does
    // not read as a null brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = MAKEINTRESOURCEW(109);
    windowClass.lpszClassName = kWindowClass;
    windowClass.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(108));
    RegisterClassExW(&windowClass);

    try {
        initApplication(makeCore);
    } catch (const std::exception& error) {
        logger->error("kavro-tether: start-up failed: {}", error.what());
        return 1;
    }
    auto& process = tetherWinProcess();
    const HWND window = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                        CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 0;
    }
    // Stored before the pipe link exists, since postToMainWindow reads it: a post to a null window
    // would go to the posting thread's own queue and never reach this loop.
    process.mainWindow.store(window);
    UpdateWindow(window);
    process.pipeLink = std::make_unique<PipeLink>(*process.outgoing, process.tetherService.get(), process.serviceMutex,
                                                  postToMainWindow);
    process.pipeLink->startPipeThread(); // without it the process runs on, as the platform's does
    const HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(109));
    SetTimer(window, kIdleTimer, kIdleTimerPeriod, nullptr);

    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, so a plain truth test would take the
    // error for a message.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // A translated accelerator has already been sent as a command; dispatching the key too
        // would handle it twice.
        if (!TranslateAcceleratorW(message.hwnd, accelerators, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

void initApplication(const TetherCoreFactory& makeCore) {
    setupLogger(getLogFilePath());
    auto& process = tetherWinProcess();
    installHostLink(process.outgoing);
    if (!process.tetherService) {
        // The folder is made before the factory runs, so an exception from either leaves
        // `tetherService` null.
        process.tetherService = makeCore(getCacheDirectory());
        if (process.tetherService) {
            process.tetherService->startBrowsing();
        }
    }
    if (process.serviceMutex == nullptr) {
        // Made without an owner: if this thread held it from the start, requests on another thread
        // would wait for it.
        process.serviceMutex = CreateMutexW(nullptr, FALSE, nullptr);
    }
}

std::string getLogFilePath() {
    WCHAR documents[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents))) {
        return {};
    }
    try {
        return fileSystemPath(std::u16string(documents) + u"\\kavro-tether-binary.log").string();
    } catch (const std::range_error&) {
        return {};
    }
}

libkavro::HeldFolder getCacheDirectory() {
    WCHAR temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    // On success the length leaves out the terminator, so it is at most 260 here; 261 or more is
    // the size needed, and the buffer then holds no usable path.
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary folder");
    }
    const std::filesystem::path folder = fileSystemPath(std::u16string_view(temporary, length)) / "kavro-tether";
    // The temporary folder is everyone's: another user may have made the name first.
    return makePrivateFolder(folder);
}

LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam == kIdleTimer) {
            onIdleTimer();
        }
        return 0;
    case WM_DESTROY:
        KillTimer(window, kIdleTimer);
        PostQuitMessage(0);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // Even with nothing to draw, this pair validates the window; otherwise WM_PAINT would keep
        // coming.
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_COMMAND:
        // The high word tells the source, 1 for an accelerator, so 0x00010069 still matches 105.
        if (LOWORD(wParam) == kExitCommand) {
            DestroyWindow(window);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_USER: return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

void onIdleTimer() {
    auto& process = tetherWinProcess();
    // A tick never waits for a request: one waiting on a silent camera would hold the message loop, and with it the
    // WM_CLOSE that ends the process. The core's idle hook has nothing that cannot wait for the next tick.
    const DWORD waited = WaitForSingleObject(process.serviceMutex, 0);
    // A timeout or a failed wait gives no ownership, so both leave before ReleaseMutex.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
        return;
    }
    if (process.tetherService) {
        process.tetherService->idle();
    }
    ReleaseMutex(process.serviceMutex);
}

BOOL postToMainWindow(UINT message, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(tetherWinProcess().mainWindow.load(), message, wParam, lParam);
}
