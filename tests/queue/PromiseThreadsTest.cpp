/*
 * Resolves promises from several threads, checking that waitForPromises() still calls its function
 * once and that get() receives a value set by another thread.
 */
#include "queue/engine/Promise.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace libkavro;

namespace {

TEST(PromiseThreadsTest, promisesResolvedAtTheSameMomentCallOnAllOnce) {
    for (int round = 0; round < 200; ++round) {
        auto a = std::make_shared<PromiseImpl<bool>>();
        auto b = std::make_shared<PromiseImpl<std::string>>();
        std::atomic<int> calls{0};
        waitForPromises({a, b}, [&] { ++calls; });
        // Holds both threads at the same point so that their resolutions overlap as closely as
        // possible; 200 rounds give different interleavings a chance.
        kavro_test::Gate go;
        std::thread first([&] {
            go.wait();
            a->succeed(true);
        });
        std::thread second([&] {
            go.wait();
            b->fail("no");
        });
        go.open();
        first.join();
        second.join();
        ASSERT_EQ(calls.load(), 1) << "round " << round;
        EXPECT_TRUE(a->stored->succeeded);
        EXPECT_FALSE(b->stored->succeeded);
    }
}

TEST(PromiseThreadsTest, getWaitsForAnotherThreadToResolve) {
    auto promise = std::make_shared<PromiseImpl<std::string>>();
    std::optional<AsyncResult<std::string>> received;
    std::thread waiter([&] { received = promise->get(); });
    // The waiter may or may not have reached get() by now; the value must arrive in either order.
    promise->succeed("focused");
    waiter.join();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->succeeded);
    EXPECT_EQ(received->value, "focused");
}

} // namespace
