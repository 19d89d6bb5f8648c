/*
 * Checks that a PendingAnswer gives its callback one Result and no more, whichever way its life
 * goes: answered once or often, split into parts, moved, or shared between callbacks. A
 * ResultWaiter counts the deliveries. Because the end of an unanswered PendingAnswer delivers the
 * failure itself, the tests end it at a chosen point, by scope, reset or assignment, and look at
 * the count around that point.
 */
#include "queue/engine/PendingAnswer.h"
#include "support/ResultWaiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace libkavro;
using kavro_test::ResultWaiter;

namespace {

// Differs from the plain DEVICE_BUSY result on purpose: with several parts, {done, busy, done}
// must give this failure and not the busy result that caused it.
const Result PendingFailure(ResultCode::OPERATION_FAILED, std::nullopt, "the operation ended unanswered");

// What one answer of `parts` parts gives when handed `given` and then ended.
struct PendingCase {
    const char* name;
    int parts;
    std::vector<Result> given;
    // Each row must set this, since the loop dereferences it without a check.
    std::optional<Result> expected; // the one answer
};

TEST(PendingAnswer, AnswersExactlyOnceWhateverItIsGiven) {
    const Result done(ResultCode::SUCCESS, std::nullopt, "done");
    const Result busy(ResultCode::DEVICE_BUSY);
    const std::vector<PendingCase> cases{
        {"the first answer, as it is", 1, {done, busy}, done},
        {"a failure, as it is", 1, {busy, done}, busy},
        {"nothing given: the failure at the end", 1, {}, PendingFailure},
        {"every part succeeded", 2, {done, done}, Result(ResultCode::SUCCESS)},
        {"a part failed", 3, {done, busy, done}, PendingFailure},
        {"a part missing: the failure at the end", 3, {done, done}, PendingFailure},
        {"parts past the last change nothing", 2, {done, done, busy}, Result(ResultCode::SUCCESS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto waiter = std::make_shared<ResultWaiter>();
        {
            // The inner scope ends the answer before the count is read. With 3 parts and {done,
            // done} one part is still owed at the closing brace, so the failure comes from there.
            PendingAnswer pending(waiter, PendingFailure, c.parts);
            for (const auto& result : c.given) pending.answer(result);
        }
        ASSERT_EQ(waiter->count(), 1u);
        EXPECT_EQ(*waiter->wait(), *c.expected);
    }
}

TEST(PendingAnswer, MovingHandsTheAnswerOnAndLeavesNothingBehind) {
    const auto waiter = std::make_shared<ResultWaiter>();
    // Held in an optional so that reset() can end the moved-to answer while the waiter is still
    // being watched.
    std::optional<PendingAnswer> moved;
    {
        PendingAnswer first(waiter, PendingFailure);
        moved.emplace(std::move(first));
        first.answer(Result(ResultCode::DEVICE_BUSY)); // moved from: nothing
    }
    // The moved-from object has been answered and destroyed by now, and neither may reach the
    // waiter.
    EXPECT_EQ(waiter->count(), 0u);
    moved->answer(Result(ResultCode::SUCCESS));
    moved.reset();
    ASSERT_EQ(waiter->count(), 1u);
    EXPECT_EQ(waiter->wait()->code, ResultCode::SUCCESS);

    // An assignment ends the answer the target owed before it takes the other's.
    const auto owedFirst = std::make_shared<ResultWaiter>();
    const auto owedSecond = std::make_shared<ResultWaiter>();
    PendingAnswer target(owedFirst, PendingFailure);
    // The temporary is destroyed at the end of this statement; having been moved from, it must not
    // fail the second waiter.
    target = PendingAnswer(owedSecond, PendingFailure);
    ASSERT_EQ(owedFirst->count(), 1u);
    EXPECT_EQ(*owedFirst->wait(), PendingFailure);
    EXPECT_EQ(owedSecond->count(), 0u);
    target.answer(Result(ResultCode::SUCCESS));
    EXPECT_EQ(owedSecond->count(), 1u);
}

TEST(PendingAnswer, AnswersNothingWithoutACallback) {
    // Both the call below and the end of the object at the closing brace run without a callback;
    // the test passes if neither crashes.
    PendingAnswer pending(nullptr);
    pending.answer(Result(ResultCode::SUCCESS));
}

TEST(PendingAnswer, CallbacksOfOneSharedAnswerJoinTheirParts) {
    const auto waiter = std::make_shared<ResultWaiter>();
    auto joined = std::make_shared<PendingAnswer>(waiter, PendingFailure, 2);
    auto first = answeringCallback(joined);
    auto second = answeringCallback(joined);
    // From here the two callbacks are the only holders of the shared answer.
    joined.reset();
    first->result(Result(ResultCode::SUCCESS));
    EXPECT_EQ(waiter->count(), 0u);
    second->result(Result(ResultCode::SUCCESS));
    ASSERT_EQ(waiter->count(), 1u);
    EXPECT_EQ(waiter->wait()->code, ResultCode::SUCCESS);

    // A step that lets go of its callback unanswered: the last holder's end answers the failure, once.
    const auto dropped = std::make_shared<ResultWaiter>();
    auto shared = std::make_shared<PendingAnswer>(dropped, PendingFailure, 2);
    auto kept = answeringCallback(shared);
    auto lost = answeringCallback(std::move(shared));
    kept->result(Result(ResultCode::SUCCESS));
    lost.reset();
    // One part of two has arrived and one holder is gone, but `kept` still holds the answer, so
    // its end has not come.
    EXPECT_EQ(dropped->count(), 0u);
    kept.reset();
    ASSERT_EQ(dropped->count(), 1u);
    EXPECT_EQ(*dropped->wait(), PendingFailure);
}

} // namespace
