/*
 * Checks the queues, the main run loop and the notification center when several threads use them.
 * The GlobalQueue tests make queues of their own: items go in with async, gates hold some of them
 * at known points, and waitUntilIdle ends the work so that results can be read. Tests of the main
 * loop post to it from other threads while the test thread runs it with runUntil, whose condition
 * says when the results are complete.
 */
#include "platform/Dispatch.h"
#include "platform/GlobalQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kavro_test::Gate;
using kavro_test::WaitLimit;
using Clock = NSRunLoop::Clock;

// Tests that share the main run loop and the default global queue leave both empty.
class MainLoopTest : public ::testing::Test {
protected:
    // The queue is drained first, because its items may still post to the main loop; discarding
    // before that could leave blocks for the next test.
    ~MainLoopTest() override {
        GlobalQueue::defaultQueue().waitUntilIdle();
        NSRunLoop::mainRunLoop().discardPending();
    }
    NSRunLoop& mainLoop = NSRunLoop::mainRunLoop();
};

TEST(GlobalQueueThreadsTest, ItemsWaitingOnEachOtherBothFinish) {
    GlobalQueue queue;
    Gate first;
    Gate second;
    std::atomic<int> finished = 0;
    // Each item opens its own gate and then waits for the other's, so both succeed just when two
    // threads run them together. On a single worker the second item would not start while the
    // first waited.
    queue.async([&] {
        first.open();
        if (second.wait()) {
            ++finished;
        }
    });
    queue.async([&] {
        second.open();
        if (first.wait()) {
            ++finished;
        }
    });
    queue.waitUntilIdle();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(queue.threadCount(), 0u);
}

// A burst costs the pool's threads, not a thread an item: the first items start, the rest wait their turn.
TEST(GlobalQueueThreadsTest, ABurstRunsOnABoundedPoolInTheOrderSubmitted) {
    GlobalQueue queue(4);
    Gate release;
    kavro_test::Journal started;
    std::atomic<int> ran = 0;
    for (int i = 0; i < 40; ++i) {
        queue.async([&, i] {
            started.add(std::to_string(i));
            if (release.wait()) ++ran;
        });
    }
    // The thread count is read after four items have started, since before that the pool may still
    // be growing.
    ASSERT_TRUE(started.waitForSize(4));
    EXPECT_EQ(queue.threadCount(), 4u);
    // Four workers may write their entries in any order, so the list is sorted; that it holds 0 to
    // 3 shows that the earliest items were taken first.
    auto first = started.get();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"0", "1", "2", "3"}));
    release.open();
    queue.waitUntilIdle();
    EXPECT_EQ(ran, 40);
    EXPECT_EQ(queue.threadCount(), 0u);

    GlobalQueue serial(1);
    std::vector<int> order; // touched by the one worker, read after its join
    for (int i = 0; i < 100; ++i) serial.async([&order, i] { order.push_back(i); });
    serial.waitUntilIdle();
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// The system may refuse a thread (a per-user limit): the queue neither throws nor drops the item.
TEST(GlobalQueueThreadsTest, AThreadTheSystemRefusesEndsNothing) {
    struct Case {
        const char* name;
        std::vector<int> refused; // the starts refused, counted from 1; empty: every one
        bool ranOnCaller;         // no worker could be had: waitUntilIdle() ran the items
    };
    const Case cases[] = {
        {"every start refused", {}, true},
        {"the second start refused while the first worker runs", {2}, false},
        {"the first start refused; the next submission's succeeds", {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> starts = 0;
        // Takes the place of the system's thread start: it counts the attempts and throws the kind
        // of error std::thread throws when it cannot start. With refused = {2}, start 1 gives a
        // worker and start 2 throws.
        GlobalQueue queue(4, [&](std::function<void()> body) {
            const int start = ++starts;
            if (c.refused.empty() || std::find(c.refused.begin(), c.refused.end(), start) != c.refused.end()) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        });
        Gate first;
        kavro_test::Journal ran;
        const auto caller = std::this_thread::get_id();
        const auto item = [&](const char* name) {
            // name is copied because it is a parameter of a call that is over when the item runs.
            // The other captures refer to variables of the loop body, which last until
            // waitUntilIdle has returned.
            return [&, name] {
                if (std::string(name) == "first") first.wait();
                ran.add(std::string(name) + (std::this_thread::get_id() == caller ? " on the caller" : ""));
            };
        };
        EXPECT_NO_THROW(queue.async(item("first")));
        EXPECT_NO_THROW(queue.async(item("second")));
        EXPECT_LE(queue.threadCount(), 1u);
        // Opened before waitUntilIdle: when the caller itself runs the items, it could not open
        // the gate while waiting at it.
        first.open();
        queue.waitUntilIdle();
        const std::string where = c.ranOnCaller ? " on the caller" : "";
        EXPECT_EQ(ran.get(), (std::vector<std::string>{"first" + where, "second" + where}));
        EXPECT_EQ(queue.threadCount(), 0u);
    }
}

TEST(GlobalQueueThreadsTest, WaitUntilIdleJoinsItemsStartedByItems) {
    // Declared outside the block so that it outlives the queue, whose destructor still runs items
    // that use it. Three nested items and the 50 later ones make the 53 expected below.
    std::atomic<int> ran = 0;
    {
        GlobalQueue queue;
        queue.async([&] {
            queue.async([&] {
                queue.async([&] { ++ran; });
                ++ran;
            });
            ++ran;
        });
        queue.waitUntilIdle();
        EXPECT_EQ(ran, 3);
        for (int i = 0; i < 50; ++i) {
            queue.async([&] { ++ran; });
        }
    } // the destructor joins the rest
    EXPECT_EQ(ran, 53);
}

TEST_F(MainLoopTest, WorkPostedFromManyThreadsKeepsEachThreadsOrderAndRunsOnTheLoopThread) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::map<int, std::vector<int>> seen; // touched by the loop thread only
    int count = 0;
    bool allOnLoopThread = true;
    const auto loopThread = std::this_thread::get_id();
    {
        std::vector<std::jthread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    dispatch_async(dispatch_get_main_queue(), [&, t, i] {
                        seen[t].push_back(i);
                        ++count;
                        allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                    });
                }
            });
        }
        ASSERT_TRUE(mainLoop.runUntil([&] { return count == threads * perThread; }, Clock::now() + WaitLimit));
    }
    EXPECT_TRUE(allOnLoopThread);
    // Order is checked for each posting thread alone, as the loop may mix the threads' blocks. 500
    // values in rising order mean that none was lost or overtaken.
    for (const auto& [thread, values] : seen) {
        ASSERT_EQ(values.size(), static_cast<size_t>(perThread));
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "thread " << thread;
    }
}

TEST_F(MainLoopTest, WorkPostedWhileTheLoopWaitsForALaterItemRunsAtOnce) {
    bool early = false;
    // Taken before the poster computes its due time, so the measured wait can only be longer.
    const auto start = Clock::now();
    // Gives the loop a due time an hour away, so a post from another thread has to wake it;
    // otherwise it could sleep until the limit. The fixture discards this item afterwards.
    mainLoop.performAfter(1h, [] {});
    std::jthread poster([] { dispatch_async(dispatch_get_main_queue(), [] {}); });
    std::jthread poster2([&] {
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), dispatch_get_main_queue(),
                       [&] { early = true; });
    });
    ASSERT_TRUE(mainLoop.runUntil([&] { return early; }, Clock::now() + WaitLimit));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST_F(MainLoopTest, DispatchSyncAndAfterBetweenTheGlobalQueueAndTheMainLoop) {
    const auto loopThread = std::this_thread::get_id();
    std::thread::id syncThread;
    std::thread::id afterThread;
    Clock::time_point afterRanAt;
    bool done = false; // set on the loop thread
    const auto start = Clock::now();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] {
        // Blocks this worker until the loop has run the block, so syncThread is set before the
        // next step.
        dispatch_sync(dispatch_get_main_queue(), [&] { syncThread = std::this_thread::get_id(); });
        EXPECT_THROW(dispatch_sync(dispatch_get_main_queue(), [] { throw std::runtime_error("handed back"); }),
                     std::runtime_error);
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_MSEC),
                       dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] {
                           afterThread = std::this_thread::get_id();
                           afterRanAt = Clock::now();
                           // Posted after both values are written, so the loop sees done only once
                           // they are there.
                           dispatch_async(dispatch_get_main_queue(), [&] { done = true; });
                       });
    });
    ASSERT_TRUE(mainLoop.runUntil([&] { return done; }, Clock::now() + WaitLimit));
    // done can be seen while the item that posted it is still returning, so the queue is drained
    // before the results are read.
    GlobalQueue::defaultQueue().waitUntilIdle();
    EXPECT_EQ(syncThread, loopThread);
    EXPECT_NE(afterThread, loopThread);
    EXPECT_GE(afterRanAt - start, 30ms);

    // Here the caller is the loop thread itself, which would wait for a block that it alone can
    // run; a logic_error is expected in place of that.
    mainLoop.performBlock(
        [] { EXPECT_THROW(dispatch_sync(dispatch_get_main_queue(), [] {}), std::logic_error) << "would deadlock"; });
    // Queued behind the check, so that run() returns once the check is over.
    mainLoop.performBlock([&] { mainLoop.stop(); });
    mainLoop.run();
}

TEST_F(MainLoopTest, NotificationsAreDeliveredOnThePostingThread) {
    NSNotificationCenter center;
    std::mutex mutex; // guards `deliveredOn`
    std::thread::id deliveredOn;
    const auto id = center.addObserver("done", nullptr, [&](const NSNotification&) {
        std::lock_guard lock(mutex);
        deliveredOn = std::this_thread::get_id();
    });
    std::thread::id poster;
    GlobalQueue queue;
    queue.async([&] {
        poster = std::this_thread::get_id();
        center.postNotificationName("done", nullptr);
    });
    // Ends the worker's item before poster is read, as poster has no lock of its own.
    queue.waitUntilIdle();
    EXPECT_EQ(deliveredOn, poster);
    center.removeObserver(id);
}

} // namespace
