/*
 * Checks how a coroutine behaves when it runs as a queue command: how its body is cut into steps,
 * what it may await, and where its result or exception ends up. The tests drive `executeStep` or
 * `execute` directly on their own thread, so the order of steps is fixed. Scripted commands and
 * the coroutine bodies write to a shared journal, which shows what ran and when, while `Outcomes`
 * records what the command hands over at its end. The last tests wrap a coroutine as a `SubTask`
 * and read its result through callbacks.
 */
#include "queue/engine/CoroutineQCommand.h"
#include "queue/engine/Formatters.h"
#include "queue/engine/QueueServiceImpl.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace libkavro;
using kavro_test::awaitCommand;
using kavro_test::Journal;
using kavro_test::scripted;
using kavro_test::statusText;
using Status = QCommandResult::Status;
using Lines = std::vector<std::string>;

namespace {

// Every outcome that reached `onResult`, as text.
struct Outcomes {
    std::vector<std::string> seen;
    // Read when an outcome arrives, not when the callback is made, so a test can switch it between
    // two commands.
    bool rethrow = false;
    // The callback holds a pointer to this object, so the `Outcomes` must outlive the command. Its
    // return value decides the command's status: true, for SUCCESS alone, finishes it as SUCCESS,
    // and false as FAILED.
    CoroutineQCommand::OnResult onResult() {
        return [this](CoroutineQCommand::Outcome outcome) {
            if (auto* result = std::get_if<Result>(&outcome)) {
                seen.push_back(fmt::format("{}", result->code));
                return result->code == ResultCode::SUCCESS;
            }
            // Recorded before the rethrow, so an exception that leaves the command still counts as
            // an answer.
            seen.push_back("exception");
            if (rethrow) {
                std::rethrow_exception(std::get<std::exception_ptr>(outcome));
            }
            return false;
        };
    }
};

// Steps `command` to its end and returns what the journal gained at each step.
std::vector<Lines> stepwise(QCommand& command, Journal& journal) {
    std::vector<Lines> steps;
    // Number of journal lines already assigned to earlier steps; lines from this index on belong
    // to the step just run.
    size_t seen = 0;
    std::shared_ptr<QCommandResult> result;
    while (!result) {
        result = command.executeStep();
        auto all = journal.get();
        // A step that journals nothing still adds an empty entry, so the size of the outer vector
        // is the number of steps taken.
        steps.emplace_back(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
    }
    return steps;
}

TEST(CoroutineTest, awaitedCommandAdvancesOneStepPerStep) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    CoroutineQCommand command(awaitCommand(journal, scripted("C", journal, {.steps = 3})), outcomes.onResult(), 5);
    // One step runs the body up to its `co_await`, three run C, and one resumes the body with C's
    // result: five in all. C's last step and the resumption are not merged.
    EXPECT_EQ(stepwise(command, *journal),
              (std::vector<Lines>{{"start"}, {"C:1"}, {"C:2"}, {"C:3"}, {"collected SUCCESS"}}));
    EXPECT_EQ(outcomes.seen, Lines{"SUCCESS"});
}

TEST(CoroutineTest, coroutineWithoutAwaitFinishesInOneStep) {
    Outcomes outcomes;
    CoroutineQCommand command([]() -> Coroutine<Result> { co_return Result(ResultCode::DEVICE_BUSY); }(),
                              outcomes.onResult(), 5);
    auto result = command.executeStep();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, Status::FAILED); // onResult: not SUCCESS
    // The id is the 5 given to the command's constructor.
    EXPECT_EQ(result->id, 5u);
    EXPECT_EQ(outcomes.seen, Lines{"DEVICE_BUSY"});
    try {
        command.executeStep();
        FAIL() << "stepped a finished command";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tried to execute finished CoroutineQCommand");
    }
}

// The journal is taken by value, so the coroutine's frame keeps its own reference while it is
// suspended. The status of the awaited command travels up in the result's message, which `outer`
// then journals.
Coroutine<Result> middle(std::shared_ptr<Journal> journal) {
    journal->add("middle start");
    auto inner = co_await executeAsCoroutine(scripted("C", journal, {.steps = 2}));
    journal->add("middle collected");
    co_return Result(ResultCode::SUCCESS, std::nullopt, statusText(inner.status));
}

Coroutine<Result> outer(std::shared_ptr<Journal> journal) {
    journal->add("outer start");
    Result fromMiddle = co_await middle(journal);
    journal->add("outer collected " + fromMiddle.message.value_or("?"));
    co_return fromMiddle;
}

TEST(CoroutineTest, eachFinishedLevelOfAChainResumesOneStepLater) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    CoroutineQCommand command(outer(journal), outcomes.onResult(), 1);
    // Awaiting a coroutine ends the step as well: "outer start" and "middle start" are separate.
    // On the way back, C ends in step 4, `middle` resumes in step 5 and `outer` in step 6, one
    // level per step.
    EXPECT_EQ(
        stepwise(command, *journal),
        (std::vector<Lines>{
            {"outer start"}, {"middle start"}, {"C:1"}, {"C:2"}, {"middle collected"}, {"outer collected SUCCESS"}}));
}

Coroutine<Result> throwsAfterAwait(std::shared_ptr<Journal> journal) {
    co_await executeAsCoroutine(scripted("C", journal));
    throw LibkavroException("camera went away", ResultCode::NO_CONNECTION);
}

// Owns the awaited coroutine through its by-value parameter. DATA_INVALID can only come from the
// handler, so it tells a caught exception from a normal end (SUCCESS) and from one that escaped
// ("exception").
Coroutine<Result> catches(Coroutine<Result> awaited) {
    try {
        co_await awaited;
    } catch (const std::exception& e) {
        co_return Result(ResultCode::DATA_INVALID, std::nullopt, e.what());
    }
    co_return Result(ResultCode::SUCCESS);
}

TEST(CoroutineTest, exceptionsReachTheAwaitingCoroutine) {
    auto journal = std::make_shared<Journal>();
    struct Case {
        const char* name;
        std::function<Coroutine<Result>()> awaited;
        const char* message;
    };
    const Case cases[] = {
        {"thrown by the awaited body", [&] { return throwsAfterAwait(journal); }, "camera went away"},
        {"thrown by an awaited command",
         [&] {
             // The command is passed as a parameter, not captured: parameters are copied into the
             // coroutine's frame, while captures live in the lambda object, which is gone once
             // this statement ends.
             return [](auto c) -> Coroutine<Result> {
                 co_await executeAsCoroutine(c);
                 co_return Result(ResultCode::SUCCESS);
             }(scripted("X", journal, {.throwAt = 1}));
         },
         "X threw"},
        {"awaiting a moved-from coroutine",
         [&] {
             auto source = throwsAfterAwait(journal);
             // Takes over the coroutine, leaving `source` empty; awaiting what is made from
             // `source` then throws inside `catches`.
             [[maybe_unused]] auto taken = std::move(source);
             return Coroutine<Result>(std::move(source));
         },
         "Awaited an empty coroutine"},
    };
    for (const auto& c : cases) {
        Outcomes outcomes;
        CoroutineQCommand command(catches(c.awaited()), outcomes.onResult(), 1);
        command.execute();
        EXPECT_EQ(outcomes.seen, Lines{"DATA_INVALID"}) << c.name;
    }
}

TEST(CoroutineTest, exceptionEndingTheCoroutineGoesToOnResult) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    CoroutineQCommand quiet(throwsAfterAwait(journal), outcomes.onResult(), 1);
    EXPECT_EQ(quiet.execute()->status, Status::FAILED);
    // The same `Outcomes` serves both commands; a new command is needed because a coroutine runs
    // only once.
    outcomes.rethrow = true;
    CoroutineQCommand loud(throwsAfterAwait(journal), outcomes.onResult(), 1);
    EXPECT_THROW(loud.execute(), LibkavroException);
    EXPECT_EQ(outcomes.seen, (Lines{"exception", "exception"}));
}

TEST(CoroutineTest, cancelBeforeTheFirstStepRunsNothingAndStillAnswers) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    CoroutineQCommand command(awaitCommand(journal, scripted("C", journal)), outcomes.onResult(), 1);
    command.markCancel();
    command.reset(); // before the first step: keeps the cancel
    EXPECT_EQ(command.execute()->status, Status::CANCELLED);
    // Not even "start" was journaled: creating the coroutine does not run its body, and the
    // cancelled command never resumes it.
    EXPECT_TRUE(journal->get().empty());
    EXPECT_EQ(outcomes.seen, Lines{"OPERATION_FAILED"});
    EXPECT_EQ(command.finishCancelled()->status, Status::CANCELLED);
    EXPECT_EQ(outcomes.seen.size(), 1u); // answered once
}

TEST(CoroutineTest, obsoleteCheckCountsOnlyBeforeTheFirstStep) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    CoroutineQCommand command(awaitCommand(journal, scripted("C", journal)), outcomes.onResult(), 1);
    bool obsolete = false;
    command.obsoleteCheck = [&](uint64_t) { return obsolete; };
    // No result yet: this step ran the body up to its `co_await` while the check still said false.
    EXPECT_FALSE(command.executeStep());
    obsolete = true;
    EXPECT_EQ(command.execute()->status, Status::SUCCESS);
    EXPECT_EQ(journal->get(), (Lines{"start", "C:1", "collected SUCCESS"}));
    try {
        // Allowed in the cancel test above, where no step had run; a body that has begun cannot be
        // rewound, so here it throws.
        command.reset();
        FAIL() << "reset a started command";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CoroutineQCommand cannot be reset!");
    }
}

TEST(CoroutineTest, awaitingATaskYieldsItsTypedResult) {
    auto journal = std::make_shared<Journal>();
    auto task = std::make_shared<QTask>(
        Priority::NORMAL, std::vector<std::shared_ptr<QCommand>>{scripted("A", journal, {.status = Status::FAILED})}, 9,
        QTask::Tag::NONE);
    Outcomes outcomes;
    CoroutineQCommand command(
        [](std::shared_ptr<QTask> t) -> Coroutine<Result> {
            // Awaiting a task gives a `QTaskResult`; the failure of its only command shows up as
            // failed data, not as an exception.
            QTaskResult result = co_await executeAsCoroutine(t);
            co_return Result(result.getFailedData() ? ResultCode::OPERATION_FAILED : ResultCode::SUCCESS);
        }(task),
        outcomes.onResult(), 1);
    command.execute();
    EXPECT_EQ(outcomes.seen, Lines{"OPERATION_FAILED"});
}

TEST(CoroutineTest, abandonedChainIsFreedWithItsCommand) {
    auto journal = std::make_shared<Journal>();
    Outcomes outcomes;
    auto command = std::make_shared<CoroutineQCommand>(outer(journal), outcomes.onResult(), 1);
    // Three steps stop after C's first of two, with `outer` and `middle` both suspended in their
    // `co_await`.
    for (int i = 0; i < 3; ++i) {
        command->executeStep();
    }
    // This is the `shared_ptr`'s reset, which destroys the command, not the command's own `reset`,
    // which would throw after a step.
    command.reset(); // the sanitizer build reports any frame left behind
    EXPECT_EQ(journal->get(), (Lines{"outer start", "middle start", "C:1"}));
}

TEST(CoroutineTest, subTaskOfAnExpiredQueueHoldsAFailure) {
    std::weak_ptr<QueueServiceImpl> gone;
    {
        auto queue = std::make_shared<QueueServiceImpl>();
        // Only a weak reference leaves the block, so the queue is destroyed at its end and `gone`
        // has expired.
        gone = queue;
    }
    SubTask subTask = coroutineToSubtask(gone, []() -> Coroutine<Result> { co_return Result(ResultCode::SUCCESS); }());
    EXPECT_TRUE(subTask.getCommands().empty());
    std::vector<Result> results;
    // The subtask already holds its failure, so the callback is called during this call and
    // `results` can be compared right after.
    subTask.addResultCallback([&](const Result& r) { results.push_back(r); });
    EXPECT_EQ(results, (std::vector<Result>{Result(ResultCode::OPERATION_FAILED, makeResultPayload())}));
}

TEST(CoroutineTest, subTaskOfACoroutineReceivesItsResultOrItsFailure) {
    auto queue = std::make_shared<QueueServiceImpl>();
    auto ok = coroutineToSubtask(
        queue, []() -> Coroutine<Result> { co_return Result(ResultCode::SUCCESS, std::nullopt, "done"); }());
    auto bad = coroutineToSubtask(queue, []() -> Coroutine<Result> {
        throw LibkavroException("broken", ResultCode::WRITE_ERROR);
        // Never reached, but the `co_return` makes the lambda a coroutine, so the throw happens
        // when the command runs and not when the lambda is called.
        co_return Result(ResultCode::SUCCESS);
    }());
    ASSERT_EQ(ok.getCommands().size(), 1u);
    EXPECT_EQ(ok.getCommands()[0]->execute()->status, Status::SUCCESS);
    // The exception leaves `execute` and is also kept as the subtask's result, which the callback
    // below receives.
    EXPECT_THROW(bad.getCommands()[0]->execute(), LibkavroException);

    std::vector<Result> results;
    // Added after the commands have ended, the callbacks still get the stored results, at once and
    // in the order they are added.
    ok.addResultCallback([&](const Result& r) { results.push_back(r); });
    bad.addResultCallback([&](const Result& r) { results.push_back(r); });
    EXPECT_EQ(results, (std::vector<Result>{Result(ResultCode::SUCCESS, std::nullopt, "done"),
                                            LibkavroException("broken", ResultCode::WRITE_ERROR).getResult()}));
}

} // namespace
