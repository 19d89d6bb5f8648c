/*
 * Runs coroutines on a real queue and checks the exact order in which their steps, results and
 * answers happen. Scripted commands and test callbacks append lines to a shared journal from the
 * threads that run them, while the test thread waits for the last expected line and then compares
 * the whole list. Gates hold a command inside a step where a test must add other work at a known
 * moment. The answer of a coroutine, whether a returned result, an exception, a cancellation or
 * the end of its queue, has to reach the callback as one journal line.
 */
#include "queue/engine/CoroutineQCommand.h"
#include "queue/engine/Formatters.h"
#include "queue/engine/QueueServiceImpl.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::awaitCommand;
using kavro_test::Gate;
using kavro_test::Journal;
using kavro_test::scripted;
using Lines = std::vector<std::string>;
using Commands = std::vector<std::shared_ptr<QCommand>>;

namespace {

// A caller's callback that writes "answer <CODE>" to the journal.
class JournalCallback : public ResultCallback {
public:
    explicit JournalCallback(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    void onResult(const Result& result) override { journal->add(fmt::format("answer {}", result.code)); }

private:
    std::shared_ptr<Journal> journal;
};

// Both parameters are taken by value, so the coroutine frame owns them through its suspensions;
// references could outlive what the caller passed. "outer done" is written only after the inner
// coroutine has returned, which proves that the result travels through two levels.
Coroutine<Result> awaitCoroutine(std::shared_ptr<Journal> journal, std::shared_ptr<QCommand> command) {
    Result inner = co_await awaitCommand(journal, command);
    journal->add("outer done");
    co_return inner;
}

// The five-step example on a queue: a more urgent task runs between the coroutine's steps.
TEST(CoroutineThreadsTest, coroutineNeverBlocksTheWorker) {
    auto journal = std::make_shared<Journal>();
    auto held = std::make_shared<Gate>(), release = std::make_shared<Gate>();
    auto queue = std::make_shared<QueueServiceImpl>();
    queue->start();
    // The command opens `held` in its first step and stays there until `release` opens, so the
    // test can add work while the worker is known to be inside C:1.
    auto command = scripted("C", journal, {.steps = 3, .holdAt = 1, .held = held, .release = release});
    queue->executeCoroutine(awaitCoroutine(journal, command), std::make_shared<JournalCallback>(journal),
                            Priority::NORMAL);
    // Without this wait the urgent task could enter the queue before C:1 began and run ahead of
    // it.
    ASSERT_TRUE(held->wait());
    auto urgent = queue->createQTask(Commands{scripted("U", journal)}, Priority::REAL_TIME, QTask::Tag::NONE);
    queue->getQHandler()->add(urgent);
    release->open();
    ASSERT_TRUE(journal->waitFor("answer SUCCESS"));
    // The urgent task is queued before C:1 ends, so U:1 comes at the first point where the
    // coroutine gives the worker back, not after C:3.
    EXPECT_EQ(journal->get(),
              (Lines{"start", "C:1", "U:1", "C:2", "C:3", "collected SUCCESS", "outer done", "answer SUCCESS"}));
}

struct AnswerCase {
    const char* name;
    std::function<Coroutine<Result>(std::shared_ptr<Journal>)> coroutine;
    std::function<void(QueueServiceImpl&, TaskImpl&)> before; // before the queue starts
    bool start; // else the queue is destroyed without ever running the task
    // The whole journal expected; its size is also the number of lines the test waits for.
    Lines journal;
};

class ExecuteCoroutineTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ExecuteCoroutineTest, answersTheCallbackExactlyOnce) {
    const auto& c = GetParam();
    auto journal = std::make_shared<Journal>();
    auto queue = std::make_shared<QueueServiceImpl>();
    // The queue has not been started yet, so `before` can cancel the task or stop the queue while
    // no step has run.
    auto handle =
        queue->executeCoroutine(c.coroutine(journal), std::make_shared<JournalCallback>(journal), Priority::HIGH);
    ASSERT_TRUE(handle);
    c.before(*queue, *handle);
    if (c.start) {
        queue->start();
    } else {
        queue.reset();
    }
    ASSERT_TRUE(journal->waitForSize(c.journal.size()));
    // The queue goes before the comparison, so a second answer written during its teardown makes
    // the exact match fail.
    queue.reset();
    EXPECT_EQ(journal->get(), c.journal);
}

// The cancelled and the abandoned case expect no "start" line: the coroutine's body never begins,
// yet the callback still gets OPERATION_FAILED. "throws" awaits the command directly, hence no
// "start" or "collected" line, and its exception's code becomes the answer.
INSTANTIATE_TEST_SUITE_P(Queue, ExecuteCoroutineTest,
                         testing::Values(AnswerCase{"returns",
                                                    [](auto j) { return awaitCommand(j, scripted("C", j)); },
                                                    [](auto&, auto&) {},
                                                    true,
                                                    {"start", "C:1", "collected SUCCESS", "answer SUCCESS"}},
                                         AnswerCase{"throws",
                                                    [](auto j) -> Coroutine<Result> {
                                                        co_await executeAsCoroutine(scripted("C", j));
                                                        throw LibkavroException("lost", ResultCode::NO_CONNECTION);
                                                    },
                                                    [](auto&, auto&) {},
                                                    true,
                                                    {"C:1", "answer NO_CONNECTION"}},
                                         AnswerCase{"isCancelled",
                                                    [](auto j) { return awaitCommand(j, scripted("C", j)); },
                                                    [](auto&, TaskImpl& t) { t.cancel(); },
                                                    true,
                                                    {"answer OPERATION_FAILED"}},
                                         AnswerCase{"isLeftInAStoppedQueue",
                                                    [](auto j) { return awaitCommand(j, scripted("C", j)); },
                                                    [](QueueServiceImpl& q, auto&) { q.stop(); },
                                                    false,
                                                    {"answer OPERATION_FAILED"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoroutineThreadsTest, subTaskResultsReplayToLateCallbacksOnAnyThread) {
    auto journal = std::make_shared<Journal>();
    auto queue = std::make_shared<QueueServiceImpl>();
    queue->start();
    auto ok = coroutineToSubtask(
        queue, []() -> Coroutine<Result> { co_return Result(ResultCode::SUCCESS, std::nullopt, "first"); }());
    // The journal is passed as an argument, not captured: the closure is a temporary that dies
    // with this statement, while arguments are kept in the coroutine frame until the queue runs
    // it.
    auto failing = coroutineToSubtask(queue, [](auto j) -> Coroutine<Result> {
        co_await executeAsCoroutine(scripted("C", j));
        co_return Result(ResultCode::DEVICE_BUSY);
    }(journal));
    // The first part forwards its SUCCESS; the second yields DEVICE_BUSY, a failure, so it passes
    // the failures filter too. The callback therefore hears two results, in the order of the
    // parts.
    SubTask combined = forward_all(ok) + forward_failures(failing);
    combined.addResultCallback([journal](const Result& r) { journal->add(fmt::format("early {}", r.code)); });
    queue->executeSubTask(combined, Priority::NORMAL, QTask::Tag::NONE);
    ASSERT_TRUE(journal->waitFor("early DEVICE_BUSY"));

    // The worker may still be in its delivery when the late callback comes: it then replays there, not on the
    // adding thread.
    const auto late = std::make_shared<Journal>();
    std::thread([&] {
        combined.addResultCallback([late](const Result& r) { late->add(fmt::format("{}", r.code)); });
    }).join();
    ASSERT_TRUE(late->waitFor("DEVICE_BUSY"));
    // Both results are replayed in their original order, although the first was delivered long
    // before this callback existed.
    EXPECT_EQ(late->get(), (Lines{"SUCCESS", "DEVICE_BUSY"}));
    EXPECT_EQ(journal->get(), (Lines{"early SUCCESS", "C:1", "early DEVICE_BUSY"}));
}

} // namespace
