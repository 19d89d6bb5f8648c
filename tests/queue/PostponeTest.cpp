/*
 * Exercises, on a single thread, the exception by which a command postpones its task, and the
 * QTaskPostponer that raises the same signal for tasks its predicate matches. The raiser throws,
 * whoever catches parks the task and passes a PostponedQTask handle back through wasPostponed(),
 * and the holder of that handle can later have the task resumed. The tests play the worker's part
 * themselves by catching the signal and calling wasPostponed().
 */
#include "queue/engine/PostponeNeededException.h"
#include "queue/engine/QTask.h"
#include "queue/engine/QTaskPostponer.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::Journal;
using kavro_test::scripted;
using Lines = std::vector<std::string>;

namespace {

TEST(PostponeSignalTest, namesWhatHappensToTheRaisingCommand) {
    EXPECT_STREQ(PostponeNeededException::skipOperation(nullptr).what(),
                 "Postponing the current task, skipping the postponing operation");
    EXPECT_STREQ(PostponeNeededException::retryOperation(nullptr).what(),
                 "Postponing the current task, retrying the postponing operation");
    EXPECT_TRUE(PostponeNeededException::skipOperation(nullptr).skip);
    // A null callback is allowed: the handle is then passed to nobody.
    EXPECT_NO_THROW(PostponeNeededException::retryOperation(nullptr).wasPostponed(PostponedQTask::make()));
}

TEST(PostponeSignalTest, handlesCompareByTheirShareOfOneState) {
    auto a = PostponedQTask::make();
    auto b = PostponedQTask::make();
    auto copy = a;
    EXPECT_TRUE(copy == a.state);
    EXPECT_FALSE(a == b.state);
    std::optional<PostponedQTask> received;
    // The handle that arrives must share its state with `a`, since the state's identity is what
    // tells one postponed task from another.
    PostponeNeededException::skipOperation([&](PostponedQTask handle) { received = handle; }).wasPostponed(a);
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == a.state);
}

// The signal passing through a task: a skipped command counts as finished, a retried one runs again.
TEST(PostponeSignalTest, taskDropsOnlyASkippedCommand) {
    for (bool skip : {true, false}) {
        auto journal = std::make_shared<Journal>();
        // Makes B raise on its first step only, so that the second execute() can get to the end.
        bool raised = false;
        auto b = scripted("B", journal, {.onStep = [&](int) {
                              if (!raised) {
                                  raised = true;
                                  throw skip ? PostponeNeededException::skipOperation(nullptr)
                                             : PostponeNeededException::retryOperation(nullptr);
                              }
                          }});
        QTask task(Priority::NORMAL, {scripted("A", journal), b, scripted("C", journal)}, 1, QTask::Tag::NONE);
        kavro_test::recordCompletion(task, "T", journal);
        EXPECT_THROW(task.execute(), PostponeNeededException);
        // The second call goes on from where the signal left the task and does not start over:
        // "A:1" is expected once.
        EXPECT_EQ(task.execute()->status, QCommandResult::Status::SUCCESS);
        // The first step of B throws before it is journaled, so "B:1" never appears. Skipped, B is
        // not called again and C follows; retried, B is called a second time and writes "B:2".
        const Lines expected = skip ? Lines{"A:1", "C:1", "T=SUCCESS"} : Lines{"A:1", "B:2", "C:1", "T=SUCCESS"};
        EXPECT_EQ(journal->get(), expected) << "skip " << skip;
    }
}

// The worker parks a task after the postponer's signal left it; a deactivate in between must not
// leave the task parked for good.
TEST(PostponerTest, taskParkedAfterDeactivationIsResumedAtOnce) {
    std::vector<std::shared_ptr<PostponedQTask::State>> resumed;
    // The callback stands in for the queue: it only notes which handles the postponer wants
    // resumed, and in what order.
    QTaskPostponer postponer([&](const PostponedQTask& handle) { resumed.push_back(handle.state); });
    auto task =
        std::make_shared<QTask>(Priority::NORMAL, std::vector<std::shared_ptr<QCommand>>{}, 1, QTask::Tag::NONE);
    EXPECT_NO_THROW(postponer.attemptTask(task)); // inactive
    // The predicate matches whatever task it is given, so from here attemptTask() raises the
    // signal.
    ASSERT_TRUE(postponer.activate([](const std::shared_ptr<QTask>&) { return true; }));

    auto early = PostponedQTask::make(), late = PostponedQTask::make();
    try {
        postponer.attemptTask(task);
        FAIL() << "not postponed";
    } catch (const PostponeNeededException& signal) {
        EXPECT_FALSE(signal.skip);
        signal.wasPostponed(early); // parked while active: resumed by deactivate
        // Nested so that the second signal is already raised, but its task not yet parked, when
        // deactivate() runs. If this attempt raised nothing, the check of `resumed` after the
        // handlers would fail.
        try {
            postponer.attemptTask(task);
        } catch (const PostponeNeededException& second) {
            postponer.deactivate();
            // Only `early` was parked in time for deactivate() to resume it; the postponer learns
            // of `late` in the next statement.
            EXPECT_EQ(resumed, std::vector<std::shared_ptr<PostponedQTask::State>>{early.state});
            second.wasPostponed(late); // parked after deactivate: resumed at once
        }
    }
    EXPECT_EQ(resumed, (std::vector<std::shared_ptr<PostponedQTask::State>>{early.state, late.state}));
    EXPECT_FALSE(postponer.isActive());
}

} // namespace
