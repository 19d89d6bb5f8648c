/*
 * Covers a promise from both ends: succeed() and fail() store a result, release get() and run the
 * finished callback, while waitForPromises() builds on several promises to call one function when
 * the last has finished. A promise takes one resolution and one get(); a second of either throws
 * std::future_error.
 */
#include "queue/engine/Promise.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace libkavro;

namespace {

TEST(PromiseTest, resolutionsCarryTheirFlagAndValue) {
    auto p = std::make_shared<PromiseImpl<bool>>();
    // fail() returns the promise itself, so a caller can create, resolve and return it in one
    // expression.
    EXPECT_EQ(p->fail(false), p);
    auto r = p->get();
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.value, false);

    auto q = std::make_shared<PromiseImpl<bool>>();
    q->fail();
    // Resolved without an argument, the value stays empty, which differs from the `false` above.
    EXPECT_FALSE(q->get().value.has_value());

    auto text = std::make_shared<PromiseImpl<std::string>>();
    text->fail("touch mode off");
    ASSERT_TRUE(text->stored);
    EXPECT_EQ(text->stored->value, "touch mode off");
    EXPECT_TRUE(text->isFinished());
}

TEST(PromiseTest, aBoundedWaitEndsEmptyWithoutAResolution) {
    auto open = std::make_shared<PromiseImpl<bool>>();
    // Running out of time gives an empty optional, which keeps "not resolved yet" apart from
    // "failed".
    EXPECT_FALSE(open->getFor(std::chrono::milliseconds(1)));
    auto resolved = std::make_shared<PromiseImpl<bool>>();
    resolved->succeed(true);
    const auto outcome = resolved->getFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded && outcome->value == true);
}

TEST(PromiseTest, finishedCallbackRunsOnceAtResolutionOrAtOnceAndALaterOneReplacesIt) {
    auto p = std::make_shared<PromiseImpl<std::string>>();
    int first = 0, second = 0, third = 0;
    p->onFinished([&] { ++first; });
    p->onFinished([&] { ++second; });
    p->succeed("x");
    p->onFinished([&] { ++third; });
    // `first` was replaced before the resolution and never runs, `second` runs inside succeed(),
    // and `third` runs at once because the promise has already finished.
    EXPECT_EQ(std::tie(first, second, third), std::make_tuple(0, 1, 1));
}

TEST(PromiseTest, secondResolutionIsRefusedAndSecondGetToo) {
    auto p = std::make_shared<PromiseImpl<bool>>();
    p->succeed(true);
    EXPECT_THROW(p->fail(), std::future_error);
    // `stored` is written before the refusal, so after a second resolution it disagrees with what
    // get() returns.
    EXPECT_FALSE(p->stored->succeeded); // stored anyway
    EXPECT_TRUE(p->get().succeeded);    // the first one reached the waiter
    EXPECT_THROW(p->get(), std::future_error);
}

TEST(PromiseTest, throwingCallbackStillDeliversTheValueToGet) {
    auto p = std::make_shared<PromiseImpl<bool>>();
    p->onFinished([] { throw std::runtime_error("callback broke"); });
    // The callback's exception comes out of succeed() at the resolving side, yet the waiter still
    // gets its value.
    EXPECT_THROW(p->succeed(true), std::runtime_error);
    EXPECT_TRUE(p->get().succeeded);
}

TEST(PromiseTest, waitForPromisesCallsOnAllOnceWhenEveryPromiseHasFinished) {
    kavro_test::ScopedLogCapture log;
    auto a = std::make_shared<PromiseImpl<bool>>();
    auto b = std::make_shared<PromiseImpl<std::string>>();
    int calls = 0;
    // `a` is listed twice but resolves once, so that one resolution has to settle both entries.
    waitForPromises({a, nullptr, b, a}, [&] { ++calls; }); // null counted as finished, `a` once
    a->succeed();
    EXPECT_EQ(calls, 0);
    b->succeed();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.takeLines(), (std::vector<kavro_test::LogLine>{
                                   {LogLevel::WARN, "libkavro", "waitForPromises was called with a null Promise"}}));

    waitForPromises({}, [&] { ++calls; });
    waitForPromises({a, b}, [&] { ++calls; }); // all finished already: at once
    waitForPromises({nullptr}, [&] { ++calls; });
    // One call from the first list, then one for each of the three lists with nothing left to wait
    // for, the empty one included.
    EXPECT_EQ(calls, 4);
}

TEST(PromiseTest, waitForPromisesCountsMoreThanSixteenBits) {
    std::vector<std::shared_ptr<PromiseImpl<bool>>> promises;
    std::vector<std::shared_ptr<BasePromise>> list;
    // In 16 bits 70000 becomes 4464: such a counter would reach zero after 4464 promises and again
    // 65536 later, giving two calls instead of one.
    for (int i = 0; i < 70000; ++i) {
        promises.push_back(std::make_shared<PromiseImpl<bool>>());
        list.push_back(promises.back());
    }
    int calls = 0;
    waitForPromises(list, [&] { ++calls; });
    for (auto& p : promises) {
        p->succeed();
    }
    EXPECT_EQ(calls, 1);
}

} // namespace
