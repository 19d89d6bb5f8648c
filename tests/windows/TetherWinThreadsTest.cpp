// The Windows program's window and timer in process: the window procedure over the process state, with a core that
// records what reaches it.
#include "TetherWin.h"
#include "support/ThreadSync.h"
#include "windows/RecordingCore.h"

#include "platform/Synch.h"
#include "platform/WinUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using kavro_test::Journal;
using kavro_test::RecordingCore;

// The program's window class and one hidden window, over a recording core and a service mutex in the process state;
// the timer's clock is the test's. Everything is taken back at the end.
class WindowRig {
public:
    // The mutex and the core are in the process state before the window is created, because
    // CreateWindowExW already sends messages to WndProc.
    WindowRig() {
        // The clock reads `now` afresh on each call, so timers come due only when a test calls
        // advance().
        setTimerClockForTesting([this] { return Clock::time_point(Clock::duration(now.load())); });
        auto& process = tetherWinProcess();
        process.serviceMutex = serviceMutex;
        process.tetherService = std::make_unique<RecordingCore>(journal, serviceMutex);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WndProc;
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExW(&windowClass);
        window = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                 nullptr, nullptr, nullptr, nullptr);
        process.mainWindow.store(window);
    }
    ~WindowRig() {
        // A test that closed the window has already destroyed it.
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        // The queue belongs to the thread, not the window, so a leftover message or WM_QUIT would
        // otherwise turn up in the next rig built on this thread.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        UnregisterClassW(kWindowClass, nullptr);
        auto& process = tetherWinProcess();
        process.mainWindow.store(nullptr);
        // The core goes before the mutex handle is closed, since it keeps that handle for its
        // probes.
        process.tetherService.reset();
        process.serviceMutex = nullptr;
        CloseHandle(serviceMutex);
        setTimerClockForTesting(nullptr);
    }

    void advance(std::chrono::milliseconds by) { now += Clock::duration(by).count(); }
    // Dispatches every message there is now; how many there were.
    int dispatchPending() {
        int count = 0;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // WM_QUIT belongs to no window: it is kept as the exit code, neither dispatched nor
            // counted, and the loop goes on so that anything behind it is still drained.
            if (message.message == WM_QUIT) {
                quitCode = static_cast<int>(message.wParam);
                continue;
            }
            DispatchMessageW(&message);
            ++count;
        }
        return count;
    }

    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> now{0};
    Journal journal;
    HANDLE serviceMutex = CreateMutexW(nullptr, FALSE, nullptr);
    HWND window = nullptr;
    // Empty until a WM_QUIT has been taken from the queue, which tells "no quit" from "quit with
    // code 0".
    std::optional<int> quitCode;
};

TEST(TetherWinThreadsTest, EachTickRunsTheIdleHookUnderTheServiceMutexAlsoWhenItWasAbandoned) {
    WindowRig rig;
    ASSERT_NE(rig.window, nullptr);
    ASSERT_EQ(SetTimer(rig.window, kIdleTimer, kIdleTimerPeriod, nullptr), kIdleTimer);
    ASSERT_EQ(SetTimer(rig.window, 2, kIdleTimerPeriod, nullptr), 2u);
    // The thread ends while owning the mutex, so the next wait returns WAIT_ABANDONED_0, which
    // grants ownership just as WAIT_OBJECT_0 does. The first idle tick has to run, and release, on
    // that result.
    std::thread([&] { WaitForSingleObject(rig.serviceMutex, INFINITE); }).join(); // abandoned
    // One millisecond short of the period nothing is due; the next millisecond completes it and
    // both timers fire, one message each. Two periods thus give four dispatched messages but two
    // idle notes.
    rig.advance(std::chrono::milliseconds(kIdleTimerPeriod - 1));
    EXPECT_EQ(rig.dispatchPending(), 0);
    rig.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.dispatchPending(), 2);
    rig.advance(std::chrono::milliseconds(kIdleTimerPeriod));
    EXPECT_EQ(rig.dispatchPending(), 2);
    EXPECT_EQ(rig.journal.get(), (std::vector<std::string>{"idle 0 - held", "idle 0 - held"}))
        << "only timer 1 is the idle timer";
    // Asked from another thread, because this one ran the ticks and could take a mutex it still
    // owned again.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(rig.serviceMutex, 0), WAIT_OBJECT_0) << "each tick let it go";
        ReleaseMutex(rig.serviceMutex);
    }).join();
}

TEST(TetherWinThreadsTest, CommandOneHundredFiveAndTheLinksCloseEndTheLoopWithCodeZero) {
    // Each pass builds a fresh rig, as the first one ends with its window destroyed.
    for (const UINT message : {WM_COMMAND, WM_CLOSE}) {
        WindowRig rig;
        ASSERT_NE(rig.window, nullptr);
        SetTimer(rig.window, kIdleTimer, kIdleTimerPeriod, nullptr);
        // Posted from a second thread, yet the messages land in the queue of the thread that
        // created the window, which is the one dispatching below.
        std::thread([&] {
            PostMessageW(rig.window, WM_USER, 0, 0);
            PostMessageW(rig.window, WM_COMMAND, kExitCommand + 1, 0); // another command: the default, nothing
            if (message == WM_COMMAND) {
                PostMessageW(rig.window, WM_COMMAND, kExitCommand, 0);
            } else {
                postToMainWindow(WM_CLOSE, 0, 0);
            }
        }).join();
        // The three are WM_USER, the other command and the closing message; the WM_QUIT that
        // follows shows in quitCode instead.
        EXPECT_EQ(rig.dispatchPending(), 3) << message;
        EXPECT_EQ(rig.quitCode, std::optional<int>(0)) << message;
        EXPECT_FALSE(IsWindow(rig.window)) << message;
        rig.advance(std::chrono::milliseconds(10 * kIdleTimerPeriod));
        EXPECT_EQ(rig.dispatchPending(), 0) << "the timer went with the window";
        // The clock stood still while the window lived, so no idle call is expected, and closing
        // the window makes no call on the core either.
        EXPECT_TRUE(rig.journal.get().empty()) << message;
    }
}

} // namespace
