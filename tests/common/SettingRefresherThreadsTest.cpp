// The refresher that reads watched settings again off the camera's event thread: a flood of marks costs a bounded
// number of reads, and the marking thread never waits for one.
#include "SettingRefresher.h"

#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using kavro_test::Gate;
using kavro_test::waitUntil;

// Marks made while a read is held make exactly one more read of that setting, none of another; marking never
// waits for the held read.
TEST(SettingRefresherTest, MarksDuringAReadCostOneMoreRead) {
    Gate started;
    Gate release;
    std::atomic<int> focusReads{0};
    std::atomic<int> formatReads{0};
    SettingRefresher refresher({[&] {
                                    if (focusReads++ == 0) {
                                        started.open();
                                        release.wait();
                                    }
                                },
                                [&] { ++formatReads; }});
    refresher.mark(0);
    ASSERT_TRUE(started.wait());
    const auto marking = std::chrono::steady_clock::now();
    for (int change = 0; change < 10'000; ++change) refresher.mark(0);
    EXPECT_LT(std::chrono::steady_clock::now() - marking, std::chrono::seconds(5)); // not one held read's wait
    release.open();
    EXPECT_TRUE(waitUntil([&] { return focusReads.load() == 2; }));
    refresher.mark(1);
    EXPECT_TRUE(waitUntil([&] { return formatReads.load() == 1; }));
    refresher.stop();
    EXPECT_EQ(focusReads.load(), 2);
    EXPECT_EQ(formatReads.load(), 1);
}

// A stop while a read is under way waits for it; once the stop has returned no read starts. (A setting marked during
// the read may still be read when the stop comes only after that read ended: the two threads race for it.)
TEST(SettingRefresherTest, StopWaitsForTheReadUnderWayAndStartsNoOther) {
    Gate started;
    Gate release;
    std::atomic<int> reads{0};
    std::atomic<bool> firstReadEnded{false};
    SettingRefresher refresher({[&] {
                                    ++reads;
                                    started.open();
                                    release.wait();
                                    firstReadEnded = true;
                                },
                                [&] { ++reads; }});
    refresher.mark(0);
    ASSERT_TRUE(started.wait());
    refresher.mark(1);
    std::jthread stopping([&] { refresher.stop(); });
    release.open();
    stopping.join();
    EXPECT_TRUE(firstReadEnded.load());
    const int readsAtStop = reads.load();
    EXPECT_LE(readsAtStop, 2);
    refresher.mark(0);
    refresher.mark(1);
    EXPECT_EQ(reads.load(), readsAtStop);
}

} // namespace
