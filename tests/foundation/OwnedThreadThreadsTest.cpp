#include "foundation/OwnedThread.h"
#include "support/LogCapture.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <memory>
#include <thread>

using namespace libkavro;
using kavro_test::Gate;

namespace {

// Each way an owner lets go of a thread from another thread joins it: afterwards the body has returned and what it
// wrote (a plain int, which ThreadSanitizer watches) is visible. The body is held until a third thread lets it go,
// so an owner that did not wait would read before the write.
TEST(OwnedThreadThreadsTest, LettingGoFromAnotherThreadJoins) {
    enum class LetGo {
        Release,
        Destroy,
        AssignOver,
        MoveThenRelease
    };
    for (const LetGo way : {LetGo::Release, LetGo::Destroy, LetGo::AssignOver, LetGo::MoveThenRelease}) {
        SCOPED_TRACE(static_cast<int>(way));
        Gate started;
        Gate go;
        int written = 0;
        std::jthread opener([&] {
            if (started.wait()) go.open();
        });
        {
            OwnedThread thread("test thread", [&] {
                started.open();
                ASSERT_TRUE(go.wait());
                written = 42;
            });
            EXPECT_TRUE(thread.owned());
            EXPECT_FALSE(thread.isCurrentThread());
            switch (way) {
            case LetGo::Release: thread.release(); break;
            case LetGo::Destroy: break;
            case LetGo::AssignOver: thread = OwnedThread("test thread", [] {}); break;
            case LetGo::MoveThenRelease: {
                OwnedThread moved(std::move(thread));
                EXPECT_FALSE(thread.owned());
                moved.release();
                EXPECT_FALSE(moved.owned());
                break;
            }
            }
            if (way == LetGo::Release) {
                EXPECT_FALSE(thread.owned());
                EXPECT_EQ(written, 42);
                thread.release(); // a second release does nothing
            }
        }
        EXPECT_EQ(written, 42);
    }
}

// Only the threads the library starts for itself are library threads; one an application starts through the same
// type is not, and neither is the thread that started either.
TEST(OwnedThreadThreadsTest, OnlyTheLibrarysOwnThreadsAreLibraryThreads) {
    bool library = false;
    bool application = true;
    OwnedThread("library thread", [&] { library = OwnedThread::onLibraryThread(); }).release();
    OwnedThread(OwnedThread::application, "browse thread", [&] {
        application = OwnedThread::onLibraryThread();
    }).release();
    EXPECT_TRUE(library);
    EXPECT_FALSE(application);
    EXPECT_FALSE(OwnedThread::onLibraryThread());
}

// A body that drops its own owner is detached, not joined (a join on itself would end the process), with one line;
// it then runs to its end on its own.
TEST(OwnedThreadThreadsTest, LettingGoFromItsOwnThreadDetachesWithOneLine) {
    kavro_test::ScopedLogCapture log;
    auto owner = std::make_shared<std::unique_ptr<OwnedThread>>();
    Gate owned;
    bool wasCurrent = false;
    auto after = std::make_shared<Gate>(); // shared: the thread still opens it as the test may end
    *owner = std::make_unique<OwnedThread>("test thread", [&, owner, after] {
        EXPECT_TRUE(owned.wait());
        wasCurrent = (*owner)->isCurrentThread();
        owner->reset(); // the last owner of the thread, let go on the thread itself
        after->open();
    });
    owned.open();
    ASSERT_TRUE(after->wait());
    EXPECT_TRUE(wasCurrent);
    const std::vector<kavro_test::LogLine> expected{
        {LogLevel::INFO, DefaultLogTag, "test thread stopped from itself: detached"}};
    EXPECT_EQ(log.takeLines(), expected);
}

// A thread that stopped itself (its step let go of the last owner of what holds it) runs on detached; a process
// that exits meanwhile waits for it before its static objects go, which that step may still read.
TEST(OwnedThreadDeathTest, AnExitWaitsForAThreadThatStoppedItselfBeforeTheStaticsGo) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> exitStarted{false};
            static std::atomic<bool> staticsGone{false};
            struct Static {
                ~Static() { staticsGone = true; }
            };
            static Static earlier; // made before the thread, so gone after the exit's wait
            (void)earlier;
            Gate owned;
            Gate detached;
            static OwnedThread* worker = nullptr;
            worker = new OwnedThread("test thread", [&owned, &detached] {
                owned.wait();
                worker->release(); // from itself: detached
                detached.open();
                while (!exitStarted) std::this_thread::yield();
                std::fputs(staticsGone ? "gone\n" : "alive\n", stderr);
            });
            owned.open();
            detached.wait();
            std::atexit([] { exitStarted = true; }); // after the library's own, so it runs first
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "alive");
}

} // namespace
