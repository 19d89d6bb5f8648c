/*
 * Drives run loops on the test's own thread, so queued work runs only inside run or runUntil, and
 * the flags and vectors it touches need no lock. run goes on until an item calls stop. runUntil
 * ends when its condition holds or its deadline passes, and returns whether the condition held.
 */
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = NSRunLoop::Clock;

TEST(RunLoopTest, PostedWorkRunsInOrderAndDelayedWorkWhenDue) {
    NSRunLoop loop;
    std::vector<std::string> ran;
    std::vector<std::pair<std::string, Clock::time_point>> dueTimes;
    const auto start = Clock::now();
    auto record = [&](std::string name, Clock::duration delay) {
        dueTimes.emplace_back(name, start + delay);
        // name and due are copied into the item because record's own parameters are gone by the
        // time the loop runs it.
        return [&, name, due = start + delay] {
            EXPECT_GE(Clock::now(), due) << name << " ran early";
            ran.push_back(name);
        };
    };
    // Far enough ahead that "posted by a" is queued before "soon" is due even on a loaded machine.
    loop.performAt(start + 600ms, record("late", 600ms));
    loop.performAt(start + 300ms, record("soon", 300ms));
    loop.performBlock([&] {
        ran.push_back("a");
        // Work posted from inside an item joins the back of the queue, so it runs after "c" and
        // not nested in "a".
        loop.performBlock([&] { ran.push_back("posted by a"); });
    });
    loop.performBlock([&] { ran.push_back("b"); });
    // Due in the past: ahead of everything posted after it, behind what was posted before.
    loop.performAt(start - 1s, [&] { ran.push_back("overdue"); });
    loop.performBlock([&] { ran.push_back("c"); });

    // Seven items are recorded in all, counting the one "a" posts; the 10s limit only bounds a
    // failing run.
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 7; }, Clock::now() + 10s));
    EXPECT_EQ(ran, (std::vector<std::string>{"overdue", "a", "b", "c", "posted by a", "soon", "late"}));
}

TEST(RunLoopTest, RunUntilReturnsAtTheDeadlineWithoutRunningWorkNotYetDue) {
    NSRunLoop loop;
    bool ran = false;
    loop.performAfter(1h, [&] { ran = true; });
    const auto deadline = Clock::now() + 30ms;
    EXPECT_FALSE(loop.runUntil([&] { return ran; }, deadline));
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_FALSE(ran);
}

TEST(RunLoopTest, StopEndsTheRunAfterTheCurrentItemAndTheNextRunGoesOn) {
    NSRunLoop loop;
    std::vector<int> ran;
    loop.performBlock([&] {
        ran.push_back(1);
        loop.stop();
    });
    // Stays queued when the first run stops, and is the first thing the second run executes.
    loop.performBlock([&] { ran.push_back(2); });
    loop.run();
    EXPECT_EQ(ran, std::vector<int>{1});

    loop.performBlock([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(RunLoopTest, CurrentRunLoopIsTheRunningOneAndWorkLeftBehindNeverRuns) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        NSRunLoop loop;
        bool wasCurrent = false;
        loop.performBlock([&] {
            wasCurrent = &NSRunLoop::currentRunLoop() == &loop && loop.isCurrent();
            loop.stop();
        });
        // Moving the pointer in leaves the queued item as its only owner, so watch shows whether
        // the loop still holds that item: alive after stop, released with the loop.
        loop.performBlock([alive = std::move(alive)] { ADD_FAILURE() << "ran after stop"; });
        EXPECT_FALSE(loop.isCurrent());
        loop.run();
        EXPECT_TRUE(wasCurrent);
        // Once run has returned, this thread has no running loop and the lookup falls back to the
        // main one.
        EXPECT_EQ(&NSRunLoop::currentRunLoop(), &NSRunLoop::mainRunLoop());
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the loop's destruction releases what its items hold";
}

TEST(RunLoopTest, DiscardPendingDropsWaitingWork) {
    NSRunLoop loop;
    bool ran = false;
    loop.performBlock([&] { ran = true; });
    loop.performAfter(1ms, [&] { ran = true; });
    loop.discardPending();
    // Waiting 20ms gives the 1ms item time to come due, so a delayed item that survived the
    // discard would show up here.
    EXPECT_FALSE(loop.runUntil([&] { return ran; }, Clock::now() + 20ms));
}

} // namespace
