/*
 * Drives the real worker thread and reads what it did from a journal, where scripted commands
 * write their steps and tasks their final status in the order they happen. Gates fix the timing: a
 * command stops inside a step and opens `held`, the test acts while the worker is stuck there,
 * then opens `release`. The cases cover order, pausing and stopping, cancelling, escaping
 * exceptions, removal and the end of the queue, also when the worker itself brings it about.
 */
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "support/LogCapture.h"
#include "support/ScriptedCommand.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

using namespace libkavro;
using kavro_test::Gate;
using kavro_test::Journal;
using kavro_test::scripted;
using kavro_test::StepScript;
using Status = QCommandResult::Status;
using Lines = std::vector<std::string>;
using Commands = std::vector<std::shared_ptr<QCommand>>;

namespace {

// Shared by the parameterised suites below. The journal and gates are held by shared pointers
// because scripts and completion callbacks keep them too and use them from other threads.
class QueueThreadsTest : public testing::Test {
protected:
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<Gate> held = std::make_shared<Gate>();
    std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::shared_ptr<QueueServiceImpl> queue = std::make_shared<QueueServiceImpl>();
    // A second owner of the handler besides the service: a test that wants the queue destroyed has
    // to reset this pointer as well as `queue`. It is declared after `queue` because its
    // initialiser reads it.
    std::shared_ptr<QHandler> handler = queue->getQHandler();

    // A failed ASSERT leaves the test early, perhaps with the worker still held in a step. This
    // body runs before the members are destroyed, so the step can end before the queue goes.
    ~QueueThreadsTest() override { release->open(); }

    // Builds the task and has its end written as "name=STATUS", but does not queue it; the caller
    // chooses how it is added.
    std::shared_ptr<QTask> task(const std::string& name, Priority priority, Commands commands,
                                QTask::Tag tag = QTask::Tag::NONE) {
        auto made = queue->createQTask(std::move(commands), priority, tag);
        kavro_test::recordCompletion(*made, name, journal);
        return made;
    }

    // A command that stops at step `step` until the test opens `release`.
    StepScript holding(int steps, int step = 1) {
        return {.steps = steps, .holdAt = step, .held = held, .release = release};
    }

    // Polls, because a state change opens no gate. An ASSERT in a helper returns from the helper
    // only, so after a timeout the calling test is marked failed but carries on.
    void waitUntilState(QHandler::State state) {
        auto limit = std::chrono::steady_clock::now() + kavro_test::WaitLimit;
        while (handler->getState() != state && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        ASSERT_EQ(handler->getState(), state);
    }
};

TEST_F(QueueThreadsTest, runsByPriorityThenInsertionEachTaskToCompletion) {
    handler->add(task("N1", Priority::NORMAL, {scripted("n1", journal, {.steps = 2})}));
    handler->add(task("L", Priority::LOW, {scripted("l", journal)}));
    handler->add(task("N2", Priority::NORMAL, {scripted("n2", journal, {.steps = 2}), scripted("n2b", journal)}));
    handler->add(task("H", Priority::HIGH, {scripted("h", journal)}));
    handler->add(task("R", Priority::REAL_TIME, {scripted("r", journal)}));
    handler->add(task("B", Priority::BACKGROUND, {scripted("b", journal)}));
    // A null task is ignored: it adds no line to the journal and does not disturb the others.
    handler->add(nullptr);
    // Starting after the adds makes the order show choice by priority rather than arrival: N1 was
    // added first but runs third, after R and H. N1 and N2 share a priority, so insertion order
    // decides between them.
    queue->start();
    // B has the lowest priority here and so ends last; once its line is in, the journal is
    // complete.
    ASSERT_TRUE(journal->waitFor("B=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"r:1", "R=SUCCESS", "h:1", "H=SUCCESS", "n1:1", "n1:2", "N1=SUCCESS", "n2:1",
                                     "n2:2", "n2b:1", "N2=SUCCESS", "l:1", "L=SUCCESS", "b:1", "B=SUCCESS"}));
}

TEST_F(QueueThreadsTest, moreUrgentTaskTakesOverAtTheNextStepBoundary) {
    queue->start();
    handler->add(task("N", Priority::NORMAL, {scripted("n", journal, holding(3))}));
    ASSERT_TRUE(held->wait());
    // N is held inside its first step when H arrives. H runs both its steps after n:1, then N goes
    // on with n:2 instead of beginning again.
    handler->add(task("H", Priority::HIGH, {scripted("h", journal, {.steps = 2})}));
    release->open();
    ASSERT_TRUE(journal->waitFor("N=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"n:1", "h:1", "h:2", "H=SUCCESS", "n:2", "n:3", "N=SUCCESS"}));
}

struct ControlCase {
    // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
    // digits and underscores.
    const char* name;
    bool fromWorker;
    // A pointer to member lets one test body serve both pause and stop.
    void (QHandler::*act)();
    QHandler::State state;
};

class QueueControlTest : public QueueThreadsTest, public testing::WithParamInterface<ControlCase> {};

// The step in progress completes; no further step runs until `start`, which continues the task.
TEST_P(QueueControlTest, pauseAndStopActAtTheNextStepBoundary) {
    const auto& c = GetParam();
    auto script = holding(3);
    if (c.fromWorker) {
        // Makes the call on the worker's own thread, inside step 1. A stop that waited for the
        // worker here would be waiting for itself and never return.
        script.onStep = [this, act = c.act](int step) {
            if (step == 1) {
                ((*handler).*act)();
            }
        };
    }
    queue->start();
    handler->add(task("N", Priority::NORMAL, {scripted("n", journal, script)}));
    ASSERT_TRUE(held->wait());
    std::thread controller;
    if (!c.fromWorker) {
        // Called on the test's own thread, stop would block before `release` could be opened, and
        // the step it waits for would never end.
        controller = std::thread([this, act = c.act] { ((*handler).*act)(); }); // stop waits for the step
        // The request must be in place before the step is let go; otherwise the worker could reach
        // n:2 first.
        waitUntilState(c.state);
    }
    release->open();
    if (controller.joinable()) {
        controller.join();
    }
    // In the stopFromTheWorker case the first stop could not wait for its own thread, so this one
    // does the waiting.
    handler->stop(); // returns once the worker has left, so the journal is complete
    EXPECT_EQ(journal->get(), Lines{"n:1"});
    // The unfinished task is still in the queue with its progress, which is why start continues at
    // n:2.
    EXPECT_EQ(handler->getTaskQueue().size(), 1u);

    handler->start();
    ASSERT_TRUE(journal->waitFor("N=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"n:1", "n:2", "n:3", "N=SUCCESS"}));
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueControlTest,
    testing::Values(ControlCase{"pause", false, &QHandler::pause, QHandler::State::PAUSED},
                    ControlCase{"pauseFromTheWorker", true, &QHandler::pause, QHandler::State::PAUSED},
                    ControlCase{"stop", false, &QHandler::stop, QHandler::State::STOPPED},
                    ControlCase{"stopFromTheWorker", true, &QHandler::stop, QHandler::State::STOPPED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueThreadsTest, stopAndStartFromTheWorkerKeepOneStepAtATime) {
    queue->start();
    handler->add(task("N", Priority::NORMAL, {scripted("n", journal, {.steps = 3, .onStep = [this](int step) {
                                                                          if (step == 1) {
                                                                              // The worker that makes these calls is still inside
                                                                              // n:1 when start returns. If another one began
                                                                              // stepping beside it, lines of n and m could mix, or
                                                                              // a step of n could appear twice.
                                                                              handler->stop();
                                                                              handler->start();
                                                                          }
                                                                      }})}));
    handler->add(task("M", Priority::NORMAL, {scripted("m", journal, {.steps = 2})}));
    ASSERT_TRUE(journal->waitFor("M=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"n:1", "n:2", "n:3", "N=SUCCESS", "m:1", "m:2", "M=SUCCESS"}));
}

// The point in the task's life at which the test cancels it or makes it obsolete. The two command
// moments need the gates, since the act must fall inside a running step.
enum class Moment {
    Queued,
    InFirstCommand,
    InSecondCommand,
    Finished
};

struct EndingCase {
    const char* name;
    Moment moment;
    bool cancel; // else obsolete
    // The expected lines in order. Their number is also what the test waits for before it
    // compares.
    Lines journal;
};

class TaskEndingTest : public QueueThreadsTest, public testing::WithParamInterface<EndingCase> {};

// A task of A (two steps) and B, cancelled or found obsolete at one moment of its life.
TEST_P(TaskEndingTest, cancelAndObsoleteActAtTheNextStep) {
    const auto& c = GetParam();
    auto handle = queue->createTask(Priority::NORMAL);
    // Only the command named by the moment is held; in the other cases A runs its two steps and B
    // its single one without stopping.
    auto a = scripted("A", journal, c.moment == Moment::InFirstCommand ? holding(2) : StepScript{.steps = 2});
    auto b = scripted("B", journal, c.moment == Moment::InSecondCommand ? holding(1) : StepScript{});
    // Made from the handle because the cancel goes through the handle, not through the task.
    auto t = queue->createQTaskFromTask(handle, {a, b}, QTask::Tag::NONE);
    kavro_test::recordCompletion(*t, "T", journal);
    // Written by the test's thread and read by whichever thread makes the obsolete check, hence
    // atomic.
    std::atomic<bool> obsoleteFlag{false};
    t->obsoleteCheck = [&obsoleteFlag](uint64_t) { return obsoleteFlag.load(); };
    auto act = [&] {
        if (c.cancel) {
            handle->cancel();
        } else {
            obsoleteFlag = true;
        }
    };
    handler->add(t);
    // The worker has not started yet, so neither command gets a step; both are still told how the
    // task ended.
    if (c.moment == Moment::Queued) {
        act();
    }
    queue->start();
    if (c.moment == Moment::InFirstCommand || c.moment == Moment::InSecondCommand) {
        ASSERT_TRUE(held->wait());
        act();
        release->open();
    }
    ASSERT_TRUE(journal->waitForSize(c.journal.size()));
    if (c.moment == Moment::Finished) {
        act();
        // Waits for the worker to leave, so that a further line written by it after the late act
        // would be in the journal before the comparison.
        handler->stop();
    }
    EXPECT_EQ(journal->get(), c.journal);
}

// Trace of cancelInFirstCommand: the cancel arrives during A's step 1, so A:1 is still written; A
// is told of the cancel in place of step 2, B is told without having run, and T ends CANCELLED.
INSTANTIATE_TEST_SUITE_P(
    Queue, TaskEndingTest,
    testing::Values(
        EndingCase{"cancelQueued", Moment::Queued, true, {"A:cancelled", "B:cancelled", "T=CANCELLED"}},
        EndingCase{
            "cancelInFirstCommand", Moment::InFirstCommand, true, {"A:1", "A:cancelled", "B:cancelled", "T=CANCELLED"}},
        // B's step had begun: its work is done, and so is the task's.
        EndingCase{"cancelInSecondCommand", Moment::InSecondCommand, true, {"A:1", "A:2", "B:1", "T=SUCCESS"}},
        EndingCase{"cancelFinished", Moment::Finished, true, {"A:1", "A:2", "B:1", "T=SUCCESS"}},
        EndingCase{"obsoleteQueued", Moment::Queued, false, {"A:obsolete", "B:obsolete", "T=OBSOLETE"}},
        EndingCase{
            "obsoleteInFirstCommand", Moment::InFirstCommand, false, {"A:1", "A:obsolete", "B:obsolete", "T=OBSOLETE"}},
        EndingCase{"obsoleteInSecondCommand", Moment::InSecondCommand, false, {"A:1", "A:2", "B:1", "T=SUCCESS"}},
        EndingCase{"obsoleteFinished", Moment::Finished, false, {"A:1", "A:2", "B:1", "T=SUCCESS"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    // Builds the task from the queue it is given, because the cases are created apart from any
    // fixture. It may also prepare that queue, as the postponer case does.
    std::function<std::shared_ptr<QTask>(QueueServiceImpl&)> make;
    // The one line at ERROR or above that the failure must log.
    kavro_test::LogLine line;
};

class EscapingExceptionTest : public QueueThreadsTest, public testing::WithParamInterface<EscapeCase> {};

// What escapes a step is logged, ends the task FAILED carrying it, and the worker goes on.
TEST_P(EscapingExceptionTest, failsTheTaskWithTheException) {
    kavro_test::ScopedLogCapture log;
    auto t = GetParam().make(*queue);
    // Shared with the callback, which runs on another thread, so that the exception has a place to
    // live however long the callback is kept.
    auto failure = std::make_shared<std::exception_ptr>();
    // Set by hand instead of through recordCompletion because the test needs the exception as well
    // as the status. The exception is stored before the line is added, so whoever sees the line
    // can read it.
    t->onFinished = [this, failure](const QTaskResult& result) {
        if (result.getFailedData()) {
            *failure = result.getFailedData()->exception;
        }
        journal->add("T=" + kavro_test::statusText(result.status));
    };
    handler->add(t);
    // Runs after the failing task, whose priority is higher, and so shows that the worker survived
    // the exception. Its success also means that T's answer has been given.
    handler->add(task("N", Priority::NORMAL, {scripted("n", journal)}));
    queue->start();
    ASSERT_TRUE(journal->waitFor("N=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"T=FAILED", "n:1", "N=SUCCESS"}));
    EXPECT_TRUE(*failure);
    auto lines = log.takeLines();
    // Drops the lower levels but keeps FATAL, which one case expects. A second error line for the
    // same failure would make the comparison fail.
    std::erase_if(lines, [](const auto& line) { return line.level < LogLevel::ERROR; });
    EXPECT_EQ(lines, std::vector<kavro_test::LogLine>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Queue, EscapingExceptionTest,
    testing::Values(EscapeCase{"generator",
                               [](QueueServiceImpl& q) {
                                   // The return type is spelled out because a lambda that only
                                   // throws would otherwise return void and not fit the generator.
                                   return q.createQTask(DynamicQTask::Generator{[]() -> Commands {
                                                            throw std::runtime_error("no commands");
                                                        }},
                                                        Priority::HIGH, QTask::Tag::NONE);
                               },
                               {LogLevel::ERROR, "libkavro", "A task has failed with error: no commands"}},
                    EscapeCase{"synchronousBody",
                               [](QueueServiceImpl& q) {
                                   return q.createSynchronousQTask(
                                       []() -> SynchronousQTask::Result { throw std::runtime_error("body broke"); },
                                       Priority::HIGH, QTask::Tag::NONE);
                               },
                               {LogLevel::ERROR, "libkavro", "A task has failed with error: body broke"}},
                    EscapeCase{"nonStandardException",
                               [](QueueServiceImpl& q) {
                                   // An int is not a std::exception and has no message to report,
                                   // so the log line is a fixed text at FATAL.
                                   return q.createSynchronousQTask([]() -> SynchronousQTask::Result { throw 42; },
                                                                   Priority::HIGH, QTask::Tag::NONE);
                               },
                               {LogLevel::FATAL, "libkavro", "A task has failed with an unknown error"}},
                    EscapeCase{"postponerPredicate",
                               [](QueueServiceImpl& q) {
                                   q.getQHandler()->getPostponer().activate([](const std::shared_ptr<QTask>& t) {
                                       // The predicate is asked about the NORMAL task too, so it
                                       // throws for HIGH alone; otherwise N would fail as well and
                                       // could not show that the worker goes on.
                                       if (t->getPriority() == Priority::HIGH) {
                                           throw std::runtime_error("predicate broke");
                                       }
                                       return false;
                                   });
                                   // With no commands in the task, no step can throw: the failure
                                   // comes from the predicate.
                                   return q.createQTask(Commands{}, Priority::HIGH, QTask::Tag::NONE);
                               },
                               {LogLevel::ERROR, "libkavro", "A task has failed with error: predicate broke"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueThreadsTest, replacedTaskOfATagAnswersCancelled) {
    auto focus = [&](const std::string& name, StepScript script = {}) {
        return task(name, Priority::HIGH, {scripted(name, journal, script)}, QTask::Tag::SET_FOCUS_POINT);
    };
    handler->addUniqueByTag(focus("F1"));
    handler->addUniqueByTag(focus("F2"));
    // F2 has taken the place of F1 even though the worker has not started, so the replacement is
    // made by the add itself.
    EXPECT_EQ(handler->findTasksByTag(QTask::Tag::SET_FOCUS_POINT).size(), 1u);
    queue->start();
    ASSERT_TRUE(journal->waitFor("F2=SUCCESS"));

    // F2 has finished by now, so F3 finds no task of its tag to replace and runs up to its held
    // step.
    handler->addUniqueByTag(focus("F3", holding(2)));
    ASSERT_TRUE(held->wait());
    handler->addUniqueByTag(focus("F4")); // replaces the task being stepped: its step completes first
    release->open();
    ASSERT_TRUE(journal->waitFor("F4=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"F1:cancelled", "F1=CANCELLED", "F2:1", "F2=SUCCESS", "F3:1", "F3:cancelled",
                                     "F3=CANCELLED", "F4:1", "F4=SUCCESS"}));

    // Capturing begins only here, which makes the message the first line taken. The untagged task
    // is still queued and, having no commands, ends in SUCCESS.
    kavro_test::ScopedLogCapture log;
    handler->addUniqueByTag(task("N", Priority::NORMAL, {}));
    ASSERT_TRUE(journal->waitFor("N=SUCCESS"));
    EXPECT_EQ(log.takeLines().at(0),
              (kavro_test::LogLine{LogLevel::FATAL, "libkavro", "Task without tag passed to addUniqueByTag()."}));
}

TEST_F(QueueThreadsTest, removedTaskAnswersCancelledAfterItsRunningStep) {
    auto queued = task("Q", Priority::NORMAL, {scripted("q", journal)});
    handler->add(queued);
    EXPECT_TRUE(handler->remove(queued));
    // The first call took the task out, so the same task is no longer found; a null task is
    // answered with false as well.
    EXPECT_FALSE(handler->remove(queued));
    EXPECT_FALSE(handler->remove(nullptr));
    queue->start();
    ASSERT_TRUE(journal->waitFor("Q=CANCELLED"));

    auto running = task("R", Priority::NORMAL, {scripted("a", journal, holding(2)), scripted("b", journal)});
    handler->add(running);
    ASSERT_TRUE(held->wait());
    EXPECT_TRUE(handler->remove(running));
    // Look-ups stop seeing the task as soon as it is removed, although its step a:1 is still in
    // progress and its answer is yet to come.
    EXPECT_TRUE(handler->findTasksByPriority(Priority::NORMAL).empty());
    release->open();
    ASSERT_TRUE(journal->waitFor("R=CANCELLED"));
    EXPECT_EQ(journal->get(),
              (Lines{"q:cancelled", "Q=CANCELLED", "a:1", "a:cancelled", "b:cancelled", "R=CANCELLED"}));
}

TEST_F(QueueThreadsTest, runningTaskIsFoundAndCounted) {
    queue->start();
    handler->add(task("K", Priority::HIGH, {scripted("k", journal, holding(1))}, QTask::Tag::KEEP_ALIVE));
    ASSERT_TRUE(held->wait());
    EXPECT_TRUE(queue->hasKeepAliveTask());
    // A task stays visible to look-ups and counts while it is being stepped, not just while it
    // waits.
    EXPECT_EQ(handler->findTasksByTag(QTask::Tag::KEEP_ALIVE).size(), 1u);
    EXPECT_EQ(queue->getQueueSizeByPriority(Priority::HIGH), 1u);
    EXPECT_EQ(queue->getQueueSizeByPriority(Priority::NORMAL), 0u);
    release->open();
    ASSERT_TRUE(journal->waitFor("K=SUCCESS"));
    // The success line may be read while the worker is still busy with the end of K. Stop returns
    // after the worker has left, so the next check does not race with it.
    handler->stop();
    EXPECT_FALSE(queue->hasKeepAliveTask());
}

TEST_F(QueueThreadsTest, destroyedQueueAnswersEveryTaskLeftCancelledOnce) {
    queue->start();
    handler->add(task("A", Priority::NORMAL, {scripted("a", journal, holding(2))}));
    ASSERT_TRUE(held->wait());
    handler->add(task("B", Priority::LOW, {scripted("b", journal)}));
    auto parked = task("P", Priority::HIGH, {scripted("p", journal)});
    auto handle = handler->addPostponed(parked);
    // Runs aside because it blocks until the held step is over. The captured copy of the service
    // is gone after the join, so it does not delay the destruction below.
    std::thread stopper([q = queue] { q->stop(); });
    waitUntilState(QHandler::State::STOPPED);
    release->open();
    stopper.join();
    // Drops the test's own references, so the queue is really destroyed. The exact list that
    // follows also shows that the destruction gives no task a second answer after the stop.
    parked.reset();
    handler.reset();
    queue.reset();
    // What waited is answered before the worker is waited for; the running task after its step.
    EXPECT_EQ(journal->get(),
              (Lines{"a:1", "b:cancelled", "B=CANCELLED", "p:cancelled", "P=CANCELLED", "a:cancelled", "A=CANCELLED"}));
}

// One way of handing a task to the handler; `give` passes the task's ownership on with it.
struct ClosedCase {
    const char* name;
    std::function<void(QHandler&, std::shared_ptr<QTask>)> give;
};

class ClosedQueueTest : public QueueThreadsTest, public testing::WithParamInterface<ClosedCase> {};

// A connection's queue stopped for good: what it held is answered, and a task given later, by any road, is
// answered CANCELLED before the call returns; nothing starts it again.
TEST_P(ClosedQueueTest, answersEveryTaskCancelledAtOnce) {
    queue->start();
    handler->add(task("A", Priority::NORMAL, {scripted("a", journal, holding(2))}));
    ASSERT_TRUE(held->wait());
    handler->add(task("B", Priority::LOW, {scripted("b", journal)}));
    // The service's stop is final and cancels what the queue holds, unlike the handler's own stop
    // in the tests above, which keeps the tasks for a later start.
    std::thread stopper([q = queue] { q->stop(); });
    waitUntilState(QHandler::State::STOPPED);
    release->open();
    stopper.join();
    EXPECT_EQ(journal->get(), (Lines{"a:1", "b:cancelled", "B=CANCELLED", "a:cancelled", "A=CANCELLED"}));

    // The tag matters only to addUniqueByTag, but setting it lets the same task serve each case.
    GetParam().give(*handler, task("L", Priority::HIGH, {scripted("l", journal)}, QTask::Tag::SET_FOCUS_POINT));
    // Counts instead of waiting, because the line must already be there when `give` returns.
    EXPECT_EQ(journal->count("L=CANCELLED"), 1u) << "answered before the call returned";
    queue->start();
    EXPECT_EQ(handler->getState(), QHandler::State::STOPPED);
    EXPECT_TRUE(handler->getTaskQueue().empty());
    EXPECT_TRUE(handler->getPostponedTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Queue, ClosedQueueTest,
    testing::Values(ClosedCase{"add", [](QHandler& h, std::shared_ptr<QTask> t) { h.add(std::move(t)); }},
                    ClosedCase{"addUniqueByTag",
                               [](QHandler& h, std::shared_ptr<QTask> t) { h.addUniqueByTag(std::move(t)); }},
                    ClosedCase{"addPostponed",
                               [](QHandler& h, std::shared_ptr<QTask> t) {
                                   const auto handle = h.addPostponed(std::move(t));
                                   // The task was answered when it was given, so resuming its
                                   // handle must neither queue it nor answer it again.
                                   h.resumeTask(handle);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A step that stops its own connection's queue: the tasks behind it are answered once the step is over, while the
// queue lives on.
TEST_F(QueueThreadsTest, queueStoppedFromItsOwnStepAnswersWhatItHeld) {
    handler->add(task("A", Priority::NORMAL, {scripted("a", journal, {.steps = 2, .onStep = [this](int step) {
                                                                          // The hook runs before the step writes its own line,
                                                                          // which is why B's answer comes ahead of a:1. Stop
                                                                          // must not wait for the step here, as it is called
                                                                          // from inside it.
                                                                          if (step == 1) queue->stop();
                                                                      }})}));
    handler->add(task("B", Priority::NORMAL, {scripted("b", journal)}));
    queue->start();
    ASSERT_TRUE(journal->waitFor("A=CANCELLED"));
    // The step's first act stops the queue: what waited is answered at once, the running task after its step.
    EXPECT_EQ(journal->get(), (Lines{"b:cancelled", "B=CANCELLED", "a:1", "a:cancelled", "A=CANCELLED"}));
}

// The answers of the tasks a queue ends are the application's, and one may wait for another's: each runs without
// holding up the others, and the queue's end does not wait for them.
TEST_F(QueueThreadsTest, abandonedTasksAnswerWithoutWaitingForEachOther) {
    constexpr int Count = 20;
    auto answered = std::make_shared<Journal>();
    for (int i = 0; i < Count; ++i) {
        auto made = queue->createQTask(Commands{scripted("t", journal)}, Priority::NORMAL, QTask::Tag::NONE);
        // The first answer waits for the last one, which ends after it.
        made->onFinishedAsync = [answered, i](const QTaskResult&) {
            // Holds this answer back until the last task has answered. If the answers ran one
            // after another on a single thread, the wait would run out and "first alone" would be
            // written.
            if (i == 0) answered->add(answered->waitFor("last", kavro_test::WaitLimit) ? "first" : "first alone");
            if (i == Count - 1) answered->add("last");
        };
        handler->add(made);
    }
    // The queue was never started, so the 20 tasks are all still waiting when its last owners are
    // dropped, and its destruction has to answer them.
    handler.reset();
    queue.reset();
    // The first answer may use up a whole limit before it writes anything. Twice the limit leaves
    // room for "first alone" to arrive and be reported by the last check.
    ASSERT_TRUE(answered->waitForSize(2, kavro_test::WaitLimit + kavro_test::WaitLimit));
    // Both lines can be in while the threads that wrote them are still finishing; this keeps them
    // from running on into the next test.
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(answered->count("first"), 1u) << "the first answer saw the last one";
}

// A step may wait for the answer of a task queued behind it: closing the queue answers that task before it waits
// for the step, so the close returns and nothing waits out its limit.
TEST_F(QueueThreadsTest, closeAnswersQueuedTasksBeforeItWaitsForTheStep) {
    auto later = std::make_shared<Gate>();
    auto waited = std::make_shared<Journal>();
    auto behind = queue->createQTask(Commands{scripted("b", journal)}, Priority::LOW, QTask::Tag::NONE);
    behind->onFinishedAsync = [later](const QTaskResult&) { later->open(); };
    handler->add(task("A", Priority::NORMAL, {scripted("a", journal, {.steps = 1, .onStep = [later, waited, this](int) {
                                                                          // The script sets no gate of its own, so the step
                                                                          // opens this one by hand to tell the test that it
                                                                          // has begun.
                                                                          held->open();
                                                                          waited->add(later->wait(kavro_test::WaitLimit)
                                                                                          ? "answered"
                                                                                          : "not answered");
                                                                      }})}));
    handler->add(behind);
    queue->start();
    ASSERT_TRUE(held->wait());
    // Can be called on the test's own thread: B's answer opens `later`, which frees the step. Were
    // the worker waited for first, the step would wait out its limit and note "not answered".
    handler->close();
    ASSERT_TRUE(waited->waitForSize(1));
    EXPECT_EQ(waited->get(), (Lines{"answered"}));
    // A's only step had already begun when the queue closed, so its work counts as done and the
    // task succeeds, as in the cancelInSecondCommand case.
    EXPECT_TRUE(journal->waitFor("A=SUCCESS"));
}

// A step that drops the last owner of its queue (a connection tearing itself down).
TEST(QueueLifetimeThreadsTest, handlerDestroyedFromItsOwnWorker) {
    auto journal = std::make_shared<Journal>();
    // A pointer to the owning pointer: the step can empty it through its own copy and so drop the
    // service for everyone who reaches it this way.
    auto owner = std::make_shared<std::shared_ptr<QueueServiceImpl>>(std::make_shared<QueueServiceImpl>());
    // Weak, so that the test can watch the handler go without keeping it alive.
    std::weak_ptr<QHandler> handler = (*owner)->getQHandler();
    auto first = (*owner)->createQTask(
        Commands{scripted("x", journal, {.steps = 2, .onStep = [owner](int) { owner->reset(); }})}, Priority::NORMAL,
        QTask::Tag::NONE);
    auto second = (*owner)->createQTask(Commands{scripted("y", journal)}, Priority::NORMAL, QTask::Tag::NONE);
    kavro_test::recordCompletion(*first, "A", journal);
    kavro_test::recordCompletion(*second, "B", journal);
    (*owner)->getQHandler()->add(std::move(first));
    (*owner)->getQHandler()->add(std::move(second));
    (*owner)->start();
    // After start the step may empty `*owner` at any moment, so from here on the test uses the
    // journal and the weak pointer alone.
    ASSERT_TRUE(journal->waitFor("A=CANCELLED"));
    // The step's first act closes the queue: what waited is answered at once, the running task after its step.
    EXPECT_EQ(journal->get(), (Lines{"y:cancelled", "B=CANCELLED", "x:1", "x:cancelled", "A=CANCELLED"}));
    // Answers run on completion threads of their own: the last one may be seen before the worker has let go.
    EXPECT_TRUE(kavro_test::waitUntil([&] { return handler.expired(); }));
}

// The last owner of the queue held by a command of a task that has just finished.
TEST(QueueLifetimeThreadsTest, handlerDestroyedByATaskLetGoOnItsWorker) {
    auto journal = std::make_shared<Journal>();
    auto held = std::make_shared<Gate>(), release = std::make_shared<Gate>();
    auto queue = std::make_shared<QueueServiceImpl>();
    std::weak_ptr<QHandler> handler = queue->getQHandler();
    // The empty hook is there for its capture: the command owns the service whose queue holds the
    // command. This cycle lasts until the finished task is let go.
    auto first = queue->createQTask(
        Commands{scripted("x", journal, {.holdAt = 1, .held = held, .release = release, .onStep = [queue](int) {}})},
        Priority::NORMAL, QTask::Tag::NONE);
    auto second = queue->createQTask(Commands{scripted("y", journal)}, Priority::LOW, QTask::Tag::NONE);
    kavro_test::recordCompletion(*first, "A", journal);
    kavro_test::recordCompletion(*second, "B", journal);
    // Moved, not copied: a reference left in the test would keep the command, and with it the
    // queue, alive after the task has finished.
    queue->getQHandler()->add(std::move(first));
    queue->getQHandler()->add(std::move(second));
    queue->start();
    ASSERT_TRUE(held->wait());
    queue.reset(); // from here on the command keeps the queue alive
    release->open();
    // When A is let go, the last owner of the queue goes with it on the worker's thread. B was
    // next in line, but the closing queue cancels it instead of running it.
    ASSERT_TRUE(journal->waitFor("B=CANCELLED"));
    EXPECT_EQ(journal->get(), (Lines{"x:1", "A=SUCCESS", "y:cancelled", "B=CANCELLED"}));
    EXPECT_TRUE(kavro_test::waitUntil([&] { return handler.expired(); }));
}

} // namespace
