/*
 * Checks sub-tasks, which pair a list of commands with a shared state that collects results and
 * passes them to callbacks. Results are added to the state by hand, as no queue runs here; a
 * callback that comes late is first given the results already stored. Combining sub-tasks joins
 * their commands in order and forwards their results to one new sub-task, filtered by how each
 * part was wrapped.
 */
#include "queue/engine/SubTask.h"
#include "support/HangGuard.h"
#include "support/ScriptedCommand.h"

#include <future>

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::Journal;
using kavro_test::scripted;

namespace {

Result failure(ResultCode code, const char* message) { return Result(code, std::nullopt, message); }

// Every result a callback receives, in order.
struct Received {
    std::vector<Result> results;
    // The callback keeps a plain pointer to this object, which must therefore stay in place for as
    // long as results may arrive.
    SubTask::ResultCallback callback() {
        return [this](const Result& r) { results.push_back(r); };
    }
};

TEST(SubTaskTest, callbacksReceiveEveryResultIncludingEarlierOnes) {
    auto [subTask, state] = SubTask::make({});
    Received early;
    subTask.addResultCallback(early.callback());
    state->addResult(Result(ResultCode::SUCCESS));
    state->addResult(failure(ResultCode::TIME_OUT, "late"));
    state->addResult(Result(ResultCode::SUCCESS, makeResultPayload()));

    Received late;
    subTask.addResultCallback(late.callback());
    EXPECT_EQ(late.results, early.results);
    state->addResult(Result(ResultCode::DEVICE_BUSY));
    // Three results replayed when the callback was added, plus the one added since.
    EXPECT_EQ(late.results.size(), 4u);
    EXPECT_EQ(late.results, early.results);

    subTask.addResultCallback(nullptr); // ignored
    EXPECT_NO_THROW(state->addResult(Result(ResultCode::SUCCESS)));
}

TEST(SubTaskTest, copiesShareTheStateAndCompareByCommandsAndState) {
    auto journal = std::make_shared<Journal>();
    SubTask a({scripted("A", journal)});
    SubTask copy = a;
    EXPECT_EQ(copy, a);
    // Copies have command lists of their own but one state, so adding B makes them unequal while
    // both still receive the same results.
    copy.addCommand(scripted("B", journal));
    EXPECT_FALSE(copy == a);
    EXPECT_EQ(copy.getState(), a.getState());
    EXPECT_FALSE(SubTask(a.getCommands()) == a); // same commands, another state
    // On an rvalue getCommands moves the list out, so `copy` is left without commands.
    auto commands = std::move(copy).getCommands();
    EXPECT_EQ(commands.size(), 2u);
    EXPECT_TRUE(copy.getCommands().empty());
}

TEST(SubTaskTest, combinationRunsPartsInOrderAndForwardsSuccessesAndOneFailure) {
    auto journal = std::make_shared<Journal>();
    auto [first, firstState] = SubTask::make({scripted("A", journal)});
    auto [second, secondState] = SubTask::make({scripted("B", journal), scripted("C", journal)});
    auto [third, thirdState] = SubTask::make({scripted("D", journal)});
    // The part without a sub-task adds neither commands nor results, so optional parts can be
    // chained without a check.
    SubTask combined =
        forward_all(first) + forward_failures(second) + forward_failures(std::nullopt) + forward_all(third);

    std::vector<std::shared_ptr<QCommand>> inOrder = first.getCommands();
    // Both calls must give iterators into the same list, so getCommands on a named sub-task has to
    // return a reference.
    inOrder.insert(inOrder.end(), second.getCommands().begin(), second.getCommands().end());
    inOrder.insert(inOrder.end(), third.getCommands().begin(), third.getCommands().end());
    EXPECT_EQ(combined.getCommands(), inOrder);

    Received received;
    combined.addResultCallback(received.callback());
    secondState->addResult(Result(ResultCode::SUCCESS)); // success of a failures-only part: dropped
    firstState->addResult(Result(ResultCode::SUCCESS, makeResultPayload(), "one"));
    secondState->addResult(failure(ResultCode::TIME_OUT, "first failure"));
    thirdState->addResult(failure(ResultCode::DEVICE_BUSY, "second failure")); // only one failure passes
    // The single failure let through does not close the combination: a later success from a
    // forward_all part still passes.
    thirdState->addResult(Result(ResultCode::SUCCESS));
    EXPECT_EQ(received.results,
              (std::vector<Result>{Result(ResultCode::SUCCESS, makeResultPayload(), "one"),
                                   failure(ResultCode::TIME_OUT, "first failure"), Result(ResultCode::SUCCESS)}));
}

TEST(SubTaskTest, partHoldingAFailureForwardsItWhenCombined) {
    auto journal = std::make_shared<Journal>();
    SubTask done = SubTask::make(failure(ResultCode::DOES_NOT_EXIST, "gone"));
    EXPECT_TRUE(done.getCommands().empty());
    SubTaskCombiner combiner = combineSubTasks({forward_failures(SubTask({scripted("A", journal)}))});
    // This part failed before it was added. Its stored failure is forwarded all the same and waits
    // in the combined state for the first callback.
    combiner += forward_failures(done);
    SubTask combined = std::move(combiner);

    Received received;
    combined.addResultCallback(received.callback());
    EXPECT_EQ(received.results, (std::vector<Result>{failure(ResultCode::DOES_NOT_EXIST, "gone")}));
    EXPECT_EQ(combined.getCommands().size(), 1u);
}

TEST(SubTaskTest, callbackThatThrowsIsNotStored) {
    auto [subTask, state] = SubTask::make({});
    state->addResult(Result(ResultCode::SUCCESS));
    // The stored result is replayed during the call, so the exception reaches the caller. Had the
    // callback been kept, the next addResult would throw too.
    EXPECT_THROW(subTask.addResultCallback([](const Result&) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_NO_THROW(state->addResult(Result(ResultCode::SUCCESS)));
    Received received;
    subTask.addResultCallback(received.callback());
    EXPECT_EQ(received.results.size(), 2u);
}

// Callbacks forward to other states, resume coroutines and answer the application, whose code may act on the
// state at once: they run with no library lock held, and a result added from inside one reaches every callback
// after the one in hand, in order. Run aside, so that a callback left waiting for its own lock fails the test.
TEST(SubTaskTest, callbacksRunWithoutTheStatesLockAndMayAddToItFromInside) {
    auto run = std::async(std::launch::async, [] {
        auto [subTask, state] = SubTask::make({});
        std::vector<int> locksHeld;
        Received first;
        subTask.addResultCallback([&, own = state.get()](const Result& result) { // no cycle through its own state
            locksHeld.push_back(lock_rule::heldByThisThread());
            first.results.push_back(result);
            // Only the first result triggers another; without the condition each delivery would
            // add one more without end. The second callback must still see SUCCESS before
            // TIME_OUT, though the latter was added before SUCCESS had reached it.
            if (first.results.size() == 1) own->addResult(failure(ResultCode::TIME_OUT, "from inside"));
        });
        Received second;
        subTask.addResultCallback(second.callback());
        state->addResult(Result(ResultCode::SUCCESS));

        const std::vector<Result> expected{Result(ResultCode::SUCCESS), failure(ResultCode::TIME_OUT, "from inside")};
        EXPECT_EQ(first.results, expected);
        EXPECT_EQ(second.results, expected);
        // Compares with as many zeros as there were deliveries, so a single call made under a lock
        // fails the test.
        EXPECT_EQ(locksHeld, std::vector<int>(locksHeld.size(), 0));
        Received late;
        subTask.addResultCallback(late.callback());
        EXPECT_EQ(late.results, expected);
    });
    kavro_test::returnedWithin(run, std::chrono::seconds(20), "a delivery that adds to its own state");
}

TEST(SubTaskTest, forwardersCompareByFlagsAndSubTask) {
    SubTask a;
    EXPECT_EQ(forward_all(a), forward_all(a));
    EXPECT_FALSE(forward_all(a) == forward_failures(a));
    // Both sub-tasks are empty, but each has its own state, so the forwarders differ.
    EXPECT_FALSE(forward_all(a) == forward_all(SubTask()));
    EXPECT_EQ(forward_failures(std::nullopt), forward_failures(std::nullopt));
}

} // namespace
