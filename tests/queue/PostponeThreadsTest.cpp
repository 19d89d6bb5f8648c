/*
 * Runs postponed tasks through a live queue: commands raise the signal on the worker, and the test
 * thread or another one resumes or removes the parked task. Each test writes its commands' steps
 * and its tasks' results into one Journal, whose exact line order is the main check. A HandleSlot
 * carries the handle from the worker to the test; its gate has to be waited for before the handle
 * is read. The last test also counts live threads while many calls are parked.
 */
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "support/LiveThreads.h"
#include "support/LogCapture.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace libkavro;
using kavro_test::Gate;
using kavro_test::Journal;
using kavro_test::scripted;
using kavro_test::StepScript;
using Lines = std::vector<std::string>;
using Commands = std::vector<std::shared_ptr<QCommand>>;

namespace {

// Where the raiser of the signal keeps the handle, as an event handler would.
struct HandleSlot {
    std::mutex mutex; // guards `handle`
    std::optional<PostponedQTask> handle;
    // Opened once `handle` is set, so whoever has passed this gate finds a handle there.
    Gate parked;

    // The callback captures `this`, so the slot has to outlive each task whose raiser holds it.
    PostponeNeededException::OnPostponed keeper() {
        return [this](PostponedQTask h) {
            {
                std::lock_guard lock(mutex);
                handle = h;
            }
            parked.open();
        };
    }
    // Call only after `parked` has opened: the optional is dereferenced without a check.
    PostponedQTask get() {
        std::lock_guard lock(mutex);
        return *handle;
    }
};

class PostponeThreadsTest : public testing::Test {
protected:
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<QueueServiceImpl> queue = std::make_shared<QueueServiceImpl>();
    std::shared_ptr<QHandler> handler = queue->getQHandler();
    HandleSlot slot;

    // The completion is journaled as "name=STATUS", the line the tests wait for to know that a
    // task has ended.
    std::shared_ptr<QTask> task(const std::string& name, Commands commands, QTask::Tag tag = QTask::Tag::NONE) {
        auto made = queue->createQTask(std::move(commands), Priority::NORMAL, tag);
        kavro_test::recordCompletion(*made, name, journal);
        return made;
    }

    // A command that raises the signal at its first step, once.
    std::shared_ptr<QCommand> raiser(const std::string& name, bool skip,
                                     PostponeNeededException::OnPostponed onPostponed) {
        // The flag sits behind a shared_ptr because copies of the callable must agree on it: with
        // a flag of its own, a copy could raise a second time. On a retry the step finds it set
        // and goes through.
        return scripted(name, journal, {.onStep = [skip, onPostponed, raised = std::make_shared<bool>(false)](int) {
                            if (!*raised) {
                                *raised = true;
                                throw skip ? PostponeNeededException::skipOperation(onPostponed)
                                           : PostponeNeededException::retryOperation(onPostponed);
                            }
                        }});
    }
};

// Parked, the task leaves the worker to others; resumed, it goes on past or with the raiser.
TEST_F(PostponeThreadsTest, parkedTaskContinuesWhenResumedFromAnotherThread) {
    for (bool skip : {true, false}) {
        // The member is replaced as well as the local, because task() and raiser() write to the
        // member; otherwise the second round would mix its lines with the first.
        auto j = journal = std::make_shared<Journal>();
        HandleSlot s;
        handler->add(task("T", {scripted("A", j), raiser("B", skip, s.keeper()), scripted("C", j)}));
        queue->start();
        ASSERT_TRUE(s.parked.wait());
        // D can finish only if T has given the worker back, which is what waiting for "D=SUCCESS"
        // proves.
        handler->add(task("D", {scripted("D", j)}));
        ASSERT_TRUE(j->waitFor("D=SUCCESS"));
        std::thread([&] { handler->resumeTask(s.get()); }).join();
        ASSERT_TRUE(j->waitFor("T=SUCCESS"));
        // T has already finished. If a used handle were accepted, more lines of T could follow
        // those expected.
        handler->resumeTask(s.get()); // used already: ignored
        // Stopped before the journal is compared; start() sets the handler going again in the next
        // round.
        handler->stop();
        const Lines expected = skip ? Lines{"A:1", "D:1", "D=SUCCESS", "C:1", "T=SUCCESS"}
                                    : Lines{"A:1", "D:1", "D=SUCCESS", "B:2", "C:1", "T=SUCCESS"};
        EXPECT_EQ(j->get(), expected) << "skip " << skip;
    }
}

TEST_F(PostponeThreadsTest, taskWhoseHandleNobodyKeptAnswersCancelled) {
    // With a null callback the handle reaches nobody, so nothing could ever resume the parked
    // task, and it has to answer by itself instead of waiting for good.
    handler->add(task("T", {scripted("A", journal), raiser("B", false, nullptr), scripted("C", journal)}));
    queue->start();
    ASSERT_TRUE(journal->waitFor("T=CANCELLED"));
    // B asked for a retry, so it is still unfinished and is cancelled along with C; A had finished
    // and is not.
    EXPECT_EQ(journal->get(), (Lines{"A:1", "B:cancelled", "C:cancelled", "T=CANCELLED"}));
    EXPECT_TRUE(handler->getPostponedTasks().empty());
}

TEST_F(PostponeThreadsTest, removedTaskAnswersCancelled) {
    handler->add(task("T", {raiser("B", true, slot.keeper()), scripted("C", journal)}));
    queue->start();
    ASSERT_TRUE(slot.parked.wait());
    std::thread([&] { handler->removeTask(slot.get()); }).join();
    ASSERT_TRUE(journal->waitFor("T=CANCELLED"));
    // B is missing here because it was skipped, which counts as finished; only C is left to
    // cancel.
    EXPECT_EQ(journal->get(), (Lines{"C:cancelled", "T=CANCELLED"}));
}

TEST_F(PostponeThreadsTest, resumedTaskQueuesBehindTheWaitingTasksOfItsPriority) {
    auto held = std::make_shared<Gate>(), release = std::make_shared<Gate>();
    handler->add(task("P", {raiser("B", true, slot.keeper()), scripted("C", journal)}));
    queue->start();
    ASSERT_TRUE(slot.parked.wait());
    // W stops inside its first step and occupies the worker, so that X and the resumed P are both
    // waiting when the choice between them is made.
    handler->add(task("W", {scripted("W", journal, {.holdAt = 1, .held = held, .release = release})}));
    ASSERT_TRUE(held->wait());
    // X must be added before P is resumed: the test is about P going behind a task that was
    // already waiting, though P itself was added first.
    handler->add(task("X", {scripted("X", journal)}));
    handler->resumeTask(slot.get());
    release->open();
    ASSERT_TRUE(journal->waitFor("P=SUCCESS"));
    EXPECT_EQ(journal->get(), (Lines{"W:1", "W=SUCCESS", "X:1", "X=SUCCESS", "C:1", "P=SUCCESS"}));
}

TEST_F(PostponeThreadsTest, postponerParksMatchingTasksUntilDeactivated) {
    kavro_test::ScopedLogCapture log;
    auto& postponer = handler->getPostponer();
    auto matches = [](const std::shared_ptr<QTask>& t) { return t->getTag() == QTask::Tag::ENABLE_LIVE_VIEW; };
    EXPECT_TRUE(postponer.activate(matches));
    // A second activation is refused and leaves the first in force; it is the source of the
    // "already activated" line below.
    EXPECT_FALSE(postponer.activate(matches));
    handler->add(task("P1", {scripted("p1", journal)}, QTask::Tag::ENABLE_LIVE_VIEW));
    handler->add(task("P2", {scripted("p2", journal)}, QTask::Tag::ENABLE_LIVE_VIEW));
    handler->add(task("N", {scripted("n", journal)}));
    queue->start();
    // N has the same priority and was added last, so once it has finished the worker has already
    // dealt with P1 and P2.
    ASSERT_TRUE(journal->waitFor("N=SUCCESS"));
    EXPECT_EQ(handler->getPostponedTasks().size(), 2u);
    postponer.deactivate();
    ASSERT_TRUE(journal->waitFor("P2=SUCCESS"));
    // Deactivation resumes the tasks in the order in which they were parked, P1 before P2.
    EXPECT_EQ(journal->get(), (Lines{"n:1", "N=SUCCESS", "p1:1", "P1=SUCCESS", "p2:1", "P2=SUCCESS"}));
    auto lines = log.takeLines();
    // These lines are taken out so that the comparison covers the postponer's own messages alone.
    std::erase_if(lines, [](const auto& line) { return line.message == "A task has been postponed"; });
    EXPECT_EQ(lines,
              (std::vector<kavro_test::LogLine>{{LogLevel::DEBUG, "libkavro", "QTaskPostponer: activated!"},
                                                {LogLevel::WARN, "libkavro", "QTaskPostponer: already activated.."},
                                                {LogLevel::WARN, "libkavro", "QTaskPostponer: deactivating.."},
                                                {LogLevel::WARN, "libkavro", "QTaskPostponer: resuming 2 tasks.."},
                                                {LogLevel::WARN, "libkavro", "QTaskPostponer: deactivated!"}}));
}

// Calls that callbacks made and that wait parked keep no thread meanwhile: the thread kept for each one's answers is
// let go at the park, and one is kept again when it resumes, so its answers still come off the worker.
TEST_F(PostponeThreadsTest, parkedCallsOfCallbacksKeepNoThreadUntilResumed) {
    constexpr int Calls = 40;
    auto& completions = CompletionRegistry::completions();
    queue->start();
    // The baseline is taken once earlier completions have ended, so that their threads do not
    // distort the count.
    completions.waitUntilIdle();
    const auto before = kavro_test::liveThreads();
    // A HandleSlot contains a mutex and cannot be copied or moved, and the keepers hold its
    // address, so the slots are created in place and stay put.
    std::deque<HandleSlot> slots(Calls);
    auto added = std::make_shared<Gate>();
    // The tasks are added from inside a completion because the test concerns calls made by
    // callbacks; added from the test thread they would not be such calls.
    completions.run([&, added] {
        for (int i = 0; i < Calls; ++i) {
            auto made = task("T" + std::to_string(i), {raiser("B", true, slots[i].keeper()), scripted("C", journal)});
            made->onFinishedAsync = [j = journal, i](const QTaskResult&) { j->add("answered " + std::to_string(i)); };
            handler->add(made);
        }
        added->open();
    });
    ASSERT_TRUE(added->wait());
    for (auto& s : slots) ASSERT_TRUE(s.parked.wait());
    // The limit is a quarter of the calls: 40 parked calls may account for fewer than 10 extra
    // threads, whereas one thread kept for each would give 40. It is polled because threads take a
    // moment to end after the park.
    EXPECT_TRUE(kavro_test::waitUntil([&] { return kavro_test::liveThreads() < before + Calls / 4; }))
        << kavro_test::liveThreads() - before << " threads more than before, with " << Calls << " calls parked";
    for (auto& s : slots) handler->resumeTask(s.get());
    for (int i = 0; i < Calls; ++i) EXPECT_TRUE(journal->waitFor("answered " + std::to_string(i))) << i;
    // Waits for the callbacks to end before the locals they were given by reference go away.
    completions.waitUntilIdle();
}

} // namespace
