/*
 * Drives tasks step by step with scripted commands and checks both the final result and the order
 * in which things happened. Commands and task completion write to one shared journal: "A:1" is the
 * first step of A, "A:cancelled" or "A:obsolete" its end without a further step, and "T=SUCCESS"
 * the completion of the task. The tests cover how one command's outcome decides the rest, when a
 * cancel or an obsolete check takes effect, and how completion callbacks, synchronous bodies and
 * generated command lists behave. Most expectations are whole journals, so an extra, missing or
 * reordered call fails them.
 */
#include "queue/engine/QTask.h"
#include "queue/engine/TaskImpl.h"
#include "support/LogCapture.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace libkavro;
using kavro_test::Journal;
using kavro_test::scripted;
using kavro_test::StepScript;
using Status = QCommandResult::Status;
using Lines = std::vector<std::string>;

namespace {

// The journal is shared by the commands and the completion recorder, which is what makes their
// relative order visible. Use a new fixture where a test needs an empty journal.
struct Fixture {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    // Completion is recorded from the moment the task is built, before a step can run. The default
    // id 7 is the one that tests expect in the result and in the obsolete check.
    std::shared_ptr<QTask> task(std::vector<std::shared_ptr<QCommand>> commands, uint64_t id = 7) {
        auto made = std::make_shared<QTask>(Priority::NORMAL, std::move(commands), id, QTask::Tag::NONE);
        kavro_test::recordCompletion(*made, "T", journal);
        return made;
    }
};

// One row of the table: how the middle command of three behaves, and the journal and task status
// that must follow.
struct MiddleCase {
    const char* name;
    StepScript middle;
    Lines journal;
    Status status;
};

class MiddleCommandTest : public testing::TestWithParam<MiddleCase> {};

// A and C use the default script, one successful step, so a difference between the rows comes from
// B alone.
TEST_P(MiddleCommandTest, decidesTheTaskAndTheCommandsBehind) {
    Fixture f;
    auto b = scripted("B", f.journal, GetParam().middle);
    auto t = f.task({scripted("A", f.journal), b, scripted("C", f.journal)});

    auto result = std::dynamic_pointer_cast<QTaskResult>(t->execute());

    ASSERT_TRUE(result);
    EXPECT_EQ(f.journal->get(), GetParam().journal);
    EXPECT_EQ(result->status, GetParam().status);
    EXPECT_EQ(result->id, 7u);
    const auto& failed = result->getFailedData();
    // Asked first because a throwing script leaves its status at the default, and by status alone
    // it would look like a success.
    if (GetParam().middle.throwAt) {
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->failedCommandResult);
        EXPECT_THROW(std::rethrow_exception(failed->exception), std::runtime_error);
        EXPECT_EQ(qCommandResultToResultCode(*result), ResultCode::OPERATION_FAILED);
    } else if (GetParam().middle.status == Status::FAILED) {
        // A failure has one of two sources, and only that one is filled: the result of the command
        // that failed, or the exception that it threw.
        ASSERT_TRUE(failed);
        ASSERT_TRUE(failed->failedCommandResult);
        EXPECT_EQ(failed->failedCommandResult->status, Status::FAILED);
        EXPECT_FALSE(failed->exception);
    } else if (GetParam().middle.status == Status::CANCELLED) {
        EXPECT_FALSE(failed);
        ASSERT_TRUE(result->getCancelledCommandResult());
        EXPECT_EQ(result->getCancelledCommandResult()->status, Status::CANCELLED);
    } else {
        EXPECT_FALSE(failed);
    }
}

// Failed, cancelled and throwing commands stop the task, and C is told that it is cancelled
// instead of being run. An obsolete command does not: C still runs and the task succeeds. The
// throwing row still has "B:1", since the step is journalled before it throws.
INSTANTIATE_TEST_SUITE_P(
    Tasks, MiddleCommandTest,
    testing::Values(
        MiddleCase{"succeeds", {}, {"A:1", "B:1", "C:1", "T=SUCCESS"}, Status::SUCCESS},
        MiddleCase{"fails", {.status = Status::FAILED}, {"A:1", "B:1", "C:cancelled", "T=FAILED"}, Status::FAILED},
        MiddleCase{"isCancelled",
                   {.status = Status::CANCELLED},
                   {"A:1", "B:1", "C:cancelled", "T=CANCELLED"},
                   Status::CANCELLED},
        MiddleCase{"isObsolete", {.status = Status::OBSOLETE}, {"A:1", "B:1", "C:1", "T=SUCCESS"}, Status::SUCCESS},
        MiddleCase{"throws", {.throwAt = 1}, {"A:1", "B:1", "C:cancelled", "T=FAILED"}, Status::FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QTaskTest, advancesOneCommandStepPerStepAndNeedsOneMoreToSucceed) {
    Fixture f;
    auto t = f.task({scripted("A", f.journal, {.steps = 2}), scripted("B", f.journal)});
    Lines afterEachStep;
    std::shared_ptr<QCommandResult> result;
    // A null result means that the task is not done yet. A takes two steps and B one, and the
    // fourth call runs no command: it only completes the task and returns the result.
    while (!result) {
        result = t->executeStep();
        afterEachStep.push_back(f.journal->get().back());
    }
    EXPECT_EQ(afterEachStep, (Lines{"A:1", "A:2", "B:1", "T=SUCCESS"}));

    Fixture empty;
    // A null command is left out, so this task has nothing to run and its very first step
    // completes it with SUCCESS.
    auto none = empty.task({nullptr});
    ASSERT_TRUE(none->executeStep());
    EXPECT_EQ(empty.journal->get(), (Lines{"T=SUCCESS"}));
}

TEST(QTaskTest, obsoleteCheckCountsOnlyBeforeTheFirstCommandFinished) {
    Fixture f;
    bool obsolete = true;
    auto t = f.task({scripted("A", f.journal), scripted("B", f.journal)});
    // The check receives the id of the task. It answers true before A starts, so neither command
    // runs and both are told that they are obsolete.
    t->obsoleteCheck = [&](uint64_t id) { return id == 7 && obsolete; };
    EXPECT_EQ(t->execute()->status, Status::OBSOLETE);
    EXPECT_EQ(f.journal->get(), (Lines{"A:obsolete", "B:obsolete", "T=OBSOLETE"}));

    Fixture later;
    auto u = later.task({scripted("A", later.journal), scripted("B", later.journal)});
    obsolete = false;
    u->obsoleteCheck = [&](uint64_t) { return obsolete; };
    // This one step finishes A, and the null result shows that the task still has B to do.
    EXPECT_FALSE(u->executeStep());
    obsolete = true; // A has finished: no longer consulted
    EXPECT_EQ(u->execute()->status, Status::SUCCESS);
    EXPECT_EQ(later.journal->get(), (Lines{"A:1", "B:1", "T=SUCCESS"}));
}

TEST(QTaskTest, cancelledHandleCancelsItsTasksAtTheNextStepAndLaterRegistrationsToo) {
    Fixture f;
    auto handle = std::make_shared<TaskImpl>(Priority::HIGH);
    auto first = f.task({scripted("A", f.journal, {.steps = 2}), scripted("B", f.journal)});
    // Registering ties the task to the handle. The cancel below comes between the two steps of A,
    // so A is cancelled after "A:1" and B without having run.
    handle->addQCommand(first);
    EXPECT_FALSE(first->executeStep());
    handle->cancel();
    EXPECT_EQ(first->execute()->status, Status::CANCELLED);

    auto second = f.task({scripted("C", f.journal)});
    // The handle stays cancelled: a task registered afterwards ends at its first step without
    // running C.
    handle->addQCommand(second);
    EXPECT_EQ(second->execute()->status, Status::CANCELLED);
    EXPECT_EQ(f.journal->get(),
              (Lines{"A:1", "A:cancelled", "B:cancelled", "T=CANCELLED", "C:cancelled", "T=CANCELLED"}));
    // Cancelled tasks remain listed in the handle, and a null one is refused with an exception.
    EXPECT_EQ(handle->getQCommands().size(), 2u);
    EXPECT_THROW(handle->addQCommand(nullptr), std::runtime_error);
}

// A cancel lands at a step boundary: work that has begun is done, so a task whose commands all finished
// answers SUCCESS whatever the flag says; one with a command not yet begun ends CANCELLED without running it.
TEST(QTaskTest, aCancelTakesEffectOnlyBeforeAStepThatHasNotBegun) {
    struct Case {
        const char* name;
        int cancelDuring; // the command (1, 2) during whose step the task is cancelled; 0: before its first step
        int commands;
        bool droppedAfterTheLastStep; // finished as the queue finishes a dropped task, after the last command's step
        Lines journal;
        Status status;
    };
    const Case cases[] = {
        {"during the only step", 1, 1, false, {"A:1", "T=SUCCESS"}, Status::SUCCESS},
        {"during the last of two", 2, 2, false, {"A:1", "B:1", "T=SUCCESS"}, Status::SUCCESS},
        {"during the only step, then dropped", 1, 1, true, {"A:1", "T=SUCCESS"}, Status::SUCCESS},
        {"during the first of two", 1, 2, false, {"A:1", "B:cancelled", "T=CANCELLED"}, Status::CANCELLED},
        {"before the first step", 0, 1, false, {"A:cancelled", "T=CANCELLED"}, Status::CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::shared_ptr<QTask> t;
        // Builds the script for the command at the given position. The callback holds t by
        // reference because the task does not exist yet: the commands are made first and t is
        // assigned afterwards, but before a step can call back.
        const auto cancelAt = [&](int command) {
            StepScript script;
            if (c.cancelDuring == command) script.onStep = [&t](int) { t->markCancel(); };
            return script;
        };
        std::vector<std::shared_ptr<QCommand>> commands{scripted("A", f.journal, cancelAt(1))};
        if (c.commands == 2) commands.push_back(scripted("B", f.journal, cancelAt(2)));
        t = f.task(std::move(commands));
        if (c.cancelDuring == 0) t->markCancel();
        std::shared_ptr<QCommandResult> result;
        if (c.droppedAfterTheLastStep) {
            // The step has run A and taken the cancel, yet returns null because completion needs a
            // further call. finishCancelled makes that call in place of another step and must
            // still answer SUCCESS, as no command is left to cancel.
            ASSERT_FALSE(t->executeStep());
            result = t->finishCancelled();
        } else {
            result = t->execute();
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(f.journal->get(), c.journal);
    }
}

TEST(QTaskTest, throwingOnFinishedTurnsTheResultIntoFailedAndCallbacksRunOnce) {
    Fixture f;
    auto t = f.task({scripted("A", f.journal)});
    int calls = 0;
    // A succeeds, but the exception from the callback replaces that outcome: the returned result
    // is FAILED and carries the exception.
    t->onFinished = [&](const QTaskResult&) {
        ++calls;
        throw std::runtime_error("callback broke");
    };
    auto result = std::dynamic_pointer_cast<QTaskResult>(t->execute());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, Status::FAILED);
    ASSERT_TRUE(result->getFailedData());
    EXPECT_THROW(std::rethrow_exception(result->getFailedData()->exception), std::runtime_error);

    // After a reset the task can be executed again, but the callback has been used up by the first
    // run, so the count stays at 1.
    t->reset();
    t->execute();
    EXPECT_EQ(calls, 1);
}

TEST(QTaskTest, failedDataCanBeMovedOnlyWhenPresent) {
    // The failed data is taken from a result that is given up with std::move. Asking for it with
    // getFailedData is harmless when there is none, while moving it out throws.
    auto failed = QTaskResult::makeFailedResult(3, std::make_exception_ptr(std::logic_error("x")));
    EXPECT_TRUE(std::move(failed).moveFailedData().exception);

    QTaskResult success(3, Status::SUCCESS);
    EXPECT_FALSE(success.getFailedData());
    try {
        (void)std::move(success).moveFailedData();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot move failed data if there is none");
    }
}

TEST(QTaskTest, synchronousTaskAnswersItsCallbacksWithTheBodysStatus) {
    kavro_test::ScopedLogCapture log;
    struct Case {
        SynchronousQTask::Body body;
        Status status;
    };
    // An empty body is accepted at construction and fails when the task runs. One step is enough
    // for each of these tasks, unlike a task made of commands.
    for (const auto& c :
         {Case{[] { return SynchronousQTask::Result::SUCCESS; }, Status::SUCCESS},
          Case{[] { return SynchronousQTask::Result::FAILED; }, Status::FAILED}, Case{nullptr, Status::FAILED}}) {
        auto journal = std::make_shared<Journal>();
        SynchronousQTask t(Priority::NORMAL, c.body, 1, QTask::Tag::NONE);
        kavro_test::recordCompletion(t, "T", journal);
        t.markCancel(); // the body answers its callers: it runs anyway
        auto result = t.executeStep();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(journal->get(), (Lines{"T=" + kavro_test::statusText(c.status)}));
        EXPECT_EQ(qCommandResultToResultCode(*result),
                  c.status == Status::SUCCESS ? ResultCode::SUCCESS : ResultCode::OPERATION_FAILED);
    }
    // Three tasks ran but one line was logged, so only the empty body is reported.
    EXPECT_EQ(log.takeLines(), (std::vector<kavro_test::LogLine>{
                                   {LogLevel::FATAL, "libkavro", "Must have not pass empty function as body"}}));
}

TEST(QTaskTest, dynamicTaskGeneratesAtItsFirstStepAndKeepsAnEarlierCancel) {
    Fixture f;
    int generated = 0;
    // The null in the middle is dropped, which is why two operations remain of three entries.
    auto generator = [&] {
        ++generated;
        return std::vector<std::shared_ptr<QCommand>>{scripted("A", f.journal), nullptr, scripted("B", f.journal)};
    };
    DynamicQTask t(Priority::NORMAL, generator, 1, QTask::Tag::NONE);
    kavro_test::recordCompletion(t, "T", f.journal);
    EXPECT_FALSE(t.executeStep());
    EXPECT_EQ(t.getOperations().size(), 2u);
    EXPECT_EQ(t.execute()->status, Status::SUCCESS);
    EXPECT_EQ(f.journal->get(), (Lines{"A:1", "B:1", "T=SUCCESS"}));

    Fixture cancelled;
    DynamicQTask u(
        Priority::NORMAL, [&] { return std::vector<std::shared_ptr<QCommand>>{scripted("A", cancelled.journal)}; }, 2,
        QTask::Tag::NONE);
    kavro_test::recordCompletion(u, "U", cancelled.journal);
    // The cancel arrives before any command exists. The generator is still called, and its command
    // is told of the cancel, so "A:cancelled" appears in the journal.
    u.markCancel();
    EXPECT_EQ(u.execute()->status, Status::CANCELLED);
    EXPECT_EQ(cancelled.journal->get(), (Lines{"A:cancelled", "U=CANCELLED"}));
    // The second task has a generator of its own that does not count. The 1 therefore belongs to
    // the first task, whose generator ran once although the task was stepped and then executed.
    EXPECT_EQ(generated, 1);
}

// Unlike an empty body, an empty generator is no failure: it counts as an empty command list, and
// the task succeeds after logging.
TEST(QTaskTest, emptyGeneratorIsLoggedAndYieldsNoCommands) {
    kavro_test::ScopedLogCapture log;
    DynamicQTask t(Priority::LOW, nullptr, 1, QTask::Tag::NONE);
    EXPECT_EQ(t.execute()->status, Status::SUCCESS);
    EXPECT_EQ(log.takeLines(),
              (std::vector<kavro_test::LogLine>{
                  {LogLevel::FATAL, "libkavro", "Must have not pass empty function as command generator"}}));
}

// A cancelled command counts as a failed operation, an obsolete one as a success. The value 9 is
// none of the other statuses in the table and shows that an unknown one maps to SUCCESS.
TEST(QTaskTest, commandResultsMapToResultCodes) {
    const std::pair<Status, ResultCode> table[] = {{Status::SUCCESS, ResultCode::SUCCESS},
                                                   {Status::FAILED, ResultCode::OPERATION_FAILED},
                                                   {Status::CANCELLED, ResultCode::OPERATION_FAILED},
                                                   {Status::OBSOLETE, ResultCode::SUCCESS},
                                                   {static_cast<Status>(9), ResultCode::SUCCESS}};
    for (const auto& [status, code] : table) {
        EXPECT_EQ(qCommandResultToResultCode(QCommandResult(1, status)), code) << status;
    }
}

} // namespace
