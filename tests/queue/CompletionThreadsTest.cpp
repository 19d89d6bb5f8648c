#include "foundation/Logging.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/Formatters.h"
#include "queue/engine/QTask.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

using namespace libkavro;
using kavro_test::Journal;
using kavro_test::scripted;
using Status = QCommandResult::Status;
using Commands = std::vector<std::shared_ptr<QCommand>>;

namespace {

// A log client that writes "<LEVEL> <message>" to a journal, so a test can wait for a line.
class JournalLogClient : public LogClient {
public:
    explicit JournalLogClient(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    void log(LogLevel level, const std::string&, const std::string& message) override {
        journal->add(fmt::format("{} {}", level, message));
    }

private:
    std::shared_ptr<Journal> journal;
};

TEST(CompletionThreadsTest, asyncCallbackReceivesTheSameResultOnAThreadOfItsOwn) {
    auto journal = std::make_shared<Journal>();
    QTask task(Priority::NORMAL, Commands{scripted("A", journal)}, 4, QTask::Tag::NONE);
    const QTaskResult* seenSync = nullptr;
    task.onFinished = [&](const QTaskResult& r) { seenSync = &r; };
    struct Seen {
        const QTaskResult* result;
        std::thread::id thread;
    };
    auto seenAsync = std::make_shared<std::optional<Seen>>();
    auto done = std::make_shared<kavro_test::Gate>();
    task.onFinishedAsync = [seenAsync, done](const QTaskResult& r) {
        *seenAsync = Seen{&r, std::this_thread::get_id()};
        done->open();
    };
    auto result = task.execute();
    ASSERT_TRUE(done->wait());
    EXPECT_EQ(seenSync, result.get());
    EXPECT_EQ((*seenAsync)->result, result.get());
    EXPECT_NE((*seenAsync)->thread, std::this_thread::get_id());
}

TEST(CompletionThreadsTest, asyncCallbackExceptionsAreLoggedAndNeverEndTheProcess) {
    auto log = std::make_shared<Journal>();
    auto client = std::make_shared<JournalLogClient>(log);
    setLogClient(client);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw std::logic_error("boom"); }, "FATAL Exception thrown from onFinishedAsync: boom"},
        {[] { throw 42; }, "FATAL Exception thrown from onFinishedAsync: unknown exception"},
    };
    for (const auto& [thrower, line] : cases) {
        QTask task(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
        task.onFinishedAsync = [thrower = thrower](const QTaskResult&) { thrower(); };
        task.execute();
        EXPECT_TRUE(log->waitFor(line)) << line;
    }
    setLogClient(nullptr);
}

TEST(CompletionThreadsTest, asyncCallbackSeesTheFailureOfAThrowingSyncCallback) {
    auto journal = std::make_shared<Journal>();
    QTask task(Priority::NORMAL, Commands{scripted("A", journal)}, 1, QTask::Tag::NONE);
    task.onFinished = [](const QTaskResult&) { throw std::runtime_error("sync broke"); };
    task.onFinishedAsync = [journal](const QTaskResult& r) {
        journal->add("async " + kavro_test::statusText(r.status) +
                     (r.getFailedData() && r.getFailedData()->exception ? " with exception" : ""));
    };
    EXPECT_EQ(task.execute()->status, Status::FAILED);
    EXPECT_TRUE(journal->waitFor("async FAILED with exception"));
}

// A test waits for completions through their registry: once idle, every job (also one a job started while the test
// waited) has ended and let go of what it captured. The flags are plain: ThreadSanitizer checks the joins.
TEST(CompletionThreadsTest, registryIdleMeansEveryJobEndedAndLetGo) {
    CompletionRegistry registry;
    auto held = std::make_shared<int>(0);
    auto go = std::make_shared<kavro_test::Gate>();
    bool outerRan = false;
    bool innerRan = false;
    EXPECT_TRUE(registry.run([&, held, go] {
        EXPECT_TRUE(go->wait());
        registry.run([&innerRan, held] { innerRan = true; });
        outerRan = true;
    }));
    std::jthread opener([go] { go->open(); });
    registry.waitUntilIdle();
    EXPECT_TRUE(outerRan);
    EXPECT_TRUE(innerRan);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(registry.threadCount(), 0u);

    // The library's completions go through the process's registry.
    QTask task(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
    bool asyncRan = false;
    task.onFinishedAsync = [&asyncRan, held](const QTaskResult&) { asyncRan = true; };
    task.execute();
    CompletionRegistry::completions().waitUntilIdle();
    EXPECT_TRUE(asyncRan);
    EXPECT_EQ(held.use_count(), 1);
}

// A close waits no longer than its bound for a job that waits without end (the application's callback waiting for
// the closing thread): that one runs on unowned, and so does a job started after the close; the registry's end
// still waits for both, since their threads touch it last.
TEST(CompletionThreadsTest, closeLetsAJobThatStillRunsPastItsBoundRunOn) {
    auto registry = std::make_unique<CompletionRegistry>();
    auto journal = std::make_shared<Journal>();
    auto release = std::make_shared<kavro_test::Gate>();
    EXPECT_TRUE(registry->run([journal] { journal->add("finished"); }));
    EXPECT_TRUE(registry->run([journal, release] { journal->add(release->wait() ? "released" : "never released"); }));
    ASSERT_TRUE(journal->waitFor("finished"));
    registry->close(std::chrono::milliseconds(0));
    EXPECT_EQ(registry->threadCount(), 0u);
    EXPECT_TRUE(registry->run([journal] { journal->add("after the close"); }));
    EXPECT_TRUE(journal->waitFor("after the close"));
    release->open();
    registry.reset();
    EXPECT_EQ(journal->count("released"), 1u);
}

// What a process's exit does with completions: it ends within the registry's bound while a callback waits for the
// main thread, and it leaves no finished thread unjoined (ThreadSanitizer fails the child on a leaked one), also
// for a completion reached from a static object's destructor after the registry closed. Each case runs in a child
// process of its own that exits; an alarm fails a child that hangs instead of holding the test.
TEST(CompletionThreadsDeathTest, anExitEndsWithinItsBoundAndLeavesNoThreadUnjoined) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    constexpr unsigned HangLimitSeconds = 60;
    const auto asyncTask = [](std::function<void()> callback) {
        QTask task(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
        task.onFinishedAsync = [callback = std::move(callback)](const QTaskResult&) { callback(); };
        task.execute();
    };
    EXPECT_EXIT(
        {
            ::alarm(HangLimitSeconds);
            // The usual hand-off to a user interface: the callback waits for the main thread, which is exiting.
            static auto* const mainThreadAnswer = new std::promise<void>();
            auto started = std::make_shared<kavro_test::Gate>();
            asyncTask([started] {
                started->open();
                mainThreadAnswer->get_future().wait();
            });
            started->wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::alarm(HangLimitSeconds);
            // Made before the registry's first use, so destroyed after its close.
            struct FinishesAtItsEnd {
                std::function<void(std::function<void()>)> finish;
                ~FinishesAtItsEnd() {
                    finish([] {});
                }
            };
            static const FinishesAtItsEnd late{asyncTask};
            asyncTask([] {});
            CompletionRegistry::completions().waitUntilIdle();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
