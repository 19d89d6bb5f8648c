/*
 * Races threads against one PendingAnswer and checks on which thread the application's callback
 * runs. Results are collected by ResultWaiter, and counts are read only after the threads are
 * joined or the completion registry is idle, so that a surplus delivery would show.
 */
#include "foundation/ServingThread.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/PendingAnswer.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace libkavro;
using kavro_test::ResultWaiter;

namespace {

TEST(PendingAnswerThreads, ThreadsRacingToAnswerAnswerOnce) {
    constexpr int Threads = 8;
    for (int round = 0; round < 50; ++round) {
        const auto once = std::make_shared<ResultWaiter>();
        const auto joined = std::make_shared<ResultWaiter>();
        auto first = std::make_shared<PendingAnswer>(once);
        auto parts = std::make_shared<PendingAnswer>(joined, Result(ResultCode::OPERATION_FAILED), Threads);
        kavro_test::runTogether(Threads, [&](int thread) {
            first->answer(Result(ResultCode::SUCCESS));
            // Seven parts succeed and one is busy, so the joined result is the failure in whatever
            // order the threads arrive.
            parts->answer(Result(thread == 3 ? ResultCode::DEVICE_BUSY : ResultCode::SUCCESS));
        });
        // Ending both answers before counting also catches a failure wrongly added at the end.
        first.reset();
        parts.reset();
        ASSERT_EQ(once->count(), 1u) << "round " << round;
        ASSERT_EQ(joined->count(), 1u) << "round " << round;
        EXPECT_EQ(joined->wait()->code, ResultCode::OPERATION_FAILED);
    }
}

// An answer given, or an answer ended, on a serving thread reaches the application on another thread.
TEST(PendingAnswerThreads, LeavesAServingThreadBeforeTheApplicationRuns) {
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "ended" : "given");
        const auto waiter = std::make_shared<ResultWaiter>();
        std::thread::id serving;
        std::thread([&] {
            const ServingThreadMark mark("a test's worker");
            // Declared before `pending`, so destroyed after it: in the "ended" case the destructor
            // that answers still runs on a marked thread.
            serving = std::this_thread::get_id();
            PendingAnswer pending(waiter);
            if (!ended) pending.answer(Result(ResultCode::SUCCESS));
        }).join();
        ASSERT_TRUE(waiter->wait());
        EXPECT_NE(waiter->firstThread(), serving);
        EXPECT_EQ(waiter->wait()->code, ended ? ResultCode::OPERATION_FAILED : ResultCode::SUCCESS);
        // A second delivery still under way would be missed if the count were read before the
        // registry is idle.
        CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(waiter->count(), 1u);
    }
}

} // namespace
