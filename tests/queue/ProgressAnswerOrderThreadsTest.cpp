// An operation's progress deliveries against its answer: no delivery after the answer, and the answer held by
// nothing but a delivery of its own running, however that delivery ends.

#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/ProgressAnswerOrder.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace kavro_test {
namespace {

TEST(ProgressAnswerOrder, AnAnswerWaitsOnlyForTheDeliveryRunningAndEndsTheProgress) {
    {
        // Nothing delivered: the answer is given on the calling thread, before the call returns.
        libkavro::ProgressAnswerOrder order;
        std::thread::id answeredOn;
        order.answer([&] { answeredOn = std::this_thread::get_id(); });
        EXPECT_EQ(answeredOn, std::this_thread::get_id());
    }
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the listener throws" : "the listener returns");
        libkavro::ProgressAnswerOrder order;
        Gate inside;
        Gate release;
        std::atomic<bool> returned{false};
        std::thread delivering([&] {
            try {
                order.deliverProgress([&] {
                    inside.open();
                    release.wait();
                    returned = true;
                    if (throws) throw std::runtime_error("listener");
                });
            } catch (const std::runtime_error&) {
            }
        });
        const auto deliveringId = delivering.get_id();
        ASSERT_TRUE(inside.wait());
        std::promise<std::thread::id> answeredOn;
        std::atomic<bool> returnedFirst{false};
        order.answer([&] {
            returnedFirst = returned.load();
            answeredOn.set_value(std::this_thread::get_id());
        });
        auto answered = answeredOn.get_future();
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held by the delivery";
        release.open();
        ASSERT_EQ(answered.wait_for(WaitLimit), std::future_status::ready);
        EXPECT_TRUE(returnedFirst);
        EXPECT_NE(answered.get(), deliveringId) << "the listener's line is not held up by the answer";
        delivering.join();

        bool heard = false;
        EXPECT_FALSE(order.deliverProgress([&] { heard = true; }));
        EXPECT_FALSE(heard);
        libkavro::CompletionRegistry::completions().waitUntilIdle();
    }
}

} // namespace
} // namespace kavro_test
