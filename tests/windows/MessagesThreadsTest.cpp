// The stand-in's windows, message queues and timers.
#include "support/ThreadSync.h"

#include "platform/WinUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the test window's procedure saw, in order; the procedure runs on the test thread only.
std::vector<UINT> gSeen;
int gQuitCodeOnDestroy = 0;

LRESULT recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    gSeen.push_back(message);
    if (message == WM_DESTROY) {
        PostQuitMessage(gQuitCodeOnDestroy);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A registered class and one hidden window of it on the test thread; the thread's queue is drained at the end, so
// the next test finds it empty.
class TestWindow {
public:
    TestWindow() {
        gSeen.clear();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = recordingProcedure;
        windowClass.lpszClassName = kClass;
        EXPECT_NE(RegisterClassExW(&windowClass), 0);
        window = CreateWindowExW(0, kClass, u"test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(window, nullptr);
    }
    ~TestWindow() {
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        UnregisterClassW(kClass, nullptr);
    }

    static constexpr LPCWSTR kClass = u"Kavro Test Window";
    HWND window = nullptr;
};

// As on the platform, a class record whose size is not its own is no class: a program that leaves `cbSize` out fails
// here, not only on the platform.
TEST(MessagesThreadsTest, AClassRecordIsRegisteredOnlyWithItsOwnSize) {
    for (const UINT size : {0u, static_cast<UINT>(sizeof(WNDCLASSEXW) - 1), static_cast<UINT>(sizeof(WNDCLASSEXW))}) {
        SCOPED_TRACE(size);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = size;
        windowClass.lpfnWndProc = recordingProcedure;
        windowClass.lpszClassName = u"sized";
        SetLastError(0);
        const ATOM atom = RegisterClassExW(&windowClass);
        if (size == sizeof(WNDCLASSEXW)) {
            EXPECT_NE(atom, 0);
            EXPECT_TRUE(UnregisterClassW(u"sized", nullptr));
        } else {
            EXPECT_EQ(atom, 0);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
}

TEST(MessagesThreadsTest, MessagesFromSeveralThreadsArriveInEachPostersOrder) {
    TestWindow test;
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    kavro_test::runTogether(kThreads, [&](int thread) {
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_TRUE(PostMessageW(test.window, WM_USER + 1, static_cast<WPARAM>(thread), i));
        }
    });
    std::vector<LPARAM> next(kThreads, 0);
    MSG message;
    for (int received = 0; received < kThreads * kMessages; ++received) {
        ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
        ASSERT_EQ(message.hwnd, test.window);
        ASSERT_EQ(message.message, WM_USER + 1);
        EXPECT_EQ(message.lParam, next[message.wParam]++) << "from thread " << message.wParam;
    }
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessagesThreadsTest, ClosingTheWindowDestroysItAndEndsTheLoopWithTheQuitCode) {
    TestWindow test;
    gQuitCodeOnDestroy = 3;
    std::thread([&] { PostMessageW(test.window, WM_CLOSE, 0, 0); }).join();
    MSG message;
    int dispatched = 0;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        DispatchMessageW(&message);
        ++dispatched;
    }
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(dispatched, 1);
    EXPECT_EQ(gSeen, (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(test.window));
    EXPECT_FALSE(PostMessageW(test.window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "the quit is taken once";
    gQuitCodeOnDestroy = 0;
}

TEST(MessagesThreadsTest, PostedMessagesComeBeforeTheQuitAndTheQuitBeforeTimers) {
    TestWindow test;
    std::atomic<std::chrono::steady_clock::time_point::rep> now{0};
    setTimerClockForTesting(
        [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load())); });
    ASSERT_EQ(SetTimer(test.window, 1, 200, nullptr), 1u);
    now += std::chrono::steady_clock::duration(std::chrono::milliseconds(200)).count();
    PostQuitMessage(7);
    PostMessageW(test.window, WM_USER, 0, 0);
    std::vector<UINT> order;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        order.push_back(message.message);
    }
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_QUIT, WM_TIMER}));
    KillTimer(test.window, 1);
    setTimerClockForTesting(nullptr);
}

TEST(MessagesThreadsTest, ATimerTicksOncePerPeriodAndNeverPilesUp) {
    TestWindow test;
    using namespace std::chrono_literals;
    std::atomic<std::chrono::steady_clock::time_point::rep> now{0};
    const auto advance = [&](std::chrono::milliseconds by) { now += std::chrono::steady_clock::duration(by).count(); };
    setTimerClockForTesting(
        [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load())); });
    ASSERT_EQ(SetTimer(test.window, 1, 200, nullptr), 1u);
    // Ticks seen after each move of the clock.
    const struct {
        std::chrono::milliseconds advance;
        int ticks;
    } steps[] = {
        {199ms, 0},  {1ms, 1}, {100ms, 0}, {100ms, 1}, // due 200 ms after each tick
        {2000ms, 1},                                   // ten periods away: one tick, no backlog
        {199ms, 0},  {1ms, 1},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        advance(steps[i].advance);
        int ticks = 0;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ASSERT_EQ(message.message, WM_TIMER);
            EXPECT_EQ(message.hwnd, test.window);
            EXPECT_EQ(message.wParam, 1u);
            ++ticks;
        }
        EXPECT_EQ(ticks, steps[i].ticks) << "step " << i;
    }
    EXPECT_TRUE(KillTimer(test.window, 1));
    advance(1000ms);
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(KillTimer(test.window, 1));
    setTimerClockForTesting(nullptr);
}

TEST(MessagesThreadsTest, TheLoopWaitsForTheRealTimerWithoutTickingAhead) {
    TestWindow test;
    using Clock = std::chrono::steady_clock;
    // Taken before the timer computes its first due time, so the measured wait can only be longer.
    const auto start = Clock::now();
    ASSERT_EQ(SetTimer(test.window, 2, 20, nullptr), 2u);
    MSG message;
    int ticks = 0;
    while (ticks < 3) {
        ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
        ticks += message.message == WM_TIMER;
    }
    // Never sooner than the periods asked for; load can only make it later.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
    KillTimer(test.window, 2);
}

} // namespace
