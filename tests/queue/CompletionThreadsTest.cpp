#include "foundation/Callbacks.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ServingThread.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/Formatters.h"
#include "queue/engine/QHandler.h"
#include "queue/engine/QTask.h"
#include "queue/engine/TaskResultHelpers.h"
#include "support/RefusedStarts.h"
#include "support/ScriptedCommand.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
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

// While no thread can start (the process at its thread limit), jobs given from a serving thread never run there:
// they wait, and each runs, once, on a thread of the registry as soon as one can start.
TEST(CompletionThreadsTest, atTheThreadLimitJobsWaitAndNeverRunOnTheirCaller) {
    CompletionRegistry registry;
    auto journal = std::make_shared<Journal>();
    const auto caller = std::this_thread::get_id();
    {
        const kavro_test::RefusedStarts refused;
        const ServingThreadMark serving("the test's worker");
        for (const char* name : {"first", "second", "third"}) {
            registry.run([journal, caller, name] {
                journal->add(std::string(name) + (std::this_thread::get_id() == caller ? " on the caller" : " ran"));
            });
        }
        EXPECT_EQ(journal->count("first on the caller"), 0u);
    }
    for (const char* line : {"first ran", "second ran", "third ran"}) EXPECT_TRUE(journal->waitFor(line)) << line;
    registry.waitUntilIdle();
    EXPECT_EQ(journal->get().size(), 3u);
}

// A callback that asks for another task and waits for its answer holds its own completion thread: the answer's
// thread is taken at the call. At the limit already, the call is refused at once, its answer given on the caller's
// thread before `add` returns; reached after the call, the answer still comes, on the thread kept for it. Never on
// the worker.
TEST(CompletionThreadsTest, aCallFromACallbackGetsItsAnswerOrARefusalAtTheThreadLimit) {
    struct Case {
        const char* name;
        bool limitBeforeTheCall;
    };
    for (const Case c : {Case{"limit before the call", true}, Case{"limit after the call", false}}) {
        SCOPED_TRACE(c.name);
        CompletionRegistry::completions().waitUntilIdle(); // no thread kept for an answer from before
        auto handler = std::make_shared<QHandler>();
        handler->start();
        struct Answer {
            Status status = Status::SUCCESS;
            std::optional<ResultCode> code;
            bool onServingThread = false;
        };
        auto answered = std::make_shared<std::promise<Answer>>();
        bool answeredBeforeAddReturned = false;
        auto done = std::make_shared<kavro_test::Gate>();
        CompletionRegistry::completions().run([&, answered, done] {
            auto future = answered->get_future();
            auto task = std::make_shared<QTask>(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
            task->onFinishedAsync = [answered](const QTaskResult& result) {
                Answer answer{result.status, std::nullopt, onServingThread()};
                if (const auto& failed = result.getFailedData(); failed && failed->exception) {
                    answer.code = resultCodeFromException(failed->exception);
                }
                answered->set_value(answer);
            };
            {
                std::optional<kavro_test::RefusedStarts> refused;
                if (c.limitBeforeTheCall) refused.emplace();
                handler->add(task);
                answeredBeforeAddReturned = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                if (!refused) refused.emplace();
                const bool got = future.wait_for(kavro_test::WaitLimit) == std::future_status::ready;
                EXPECT_TRUE(got) << "the answer came while the callback waited";
                if (got) {
                    const Answer answer = future.get();
                    EXPECT_FALSE(answer.onServingThread) << "answered on the worker";
                    if (c.limitBeforeTheCall) {
                        EXPECT_EQ(answer.status, Status::FAILED);
                        EXPECT_EQ(answer.code, ResultCode::NO_FREE_MEMORY);
                    } else {
                        EXPECT_EQ(answer.status, Status::SUCCESS);
                    }
                }
            }
            done->open();
        });
        ASSERT_TRUE(done->wait(kavro_test::WaitLimit + kavro_test::WaitLimit));
        if (c.limitBeforeTheCall) {
            EXPECT_TRUE(answeredBeforeAddReturned) << "refused at once";
        }
        handler->close();
        CompletionRegistry::completions().waitUntilIdle();
    }
}

// A refusal answers its own call only: a call that the refused call's callback makes, answered at once on the same
// thread while the refusal is being answered, answers its own code.
TEST(CompletionThreadsTest, aRefusalAnswersOnlyTheCallItRefused) {
    CompletionRegistry::completions().waitUntilIdle();
    auto handler = std::make_shared<QHandler>();
    handler->start();
    class Recorded : public ResultCallback {
    public:
        explicit Recorded(std::function<void(const Result&)> seen) : _seen(std::move(seen)) {}

    protected:
        void onResult(const Result& result) override { _seen(result); }

    private:
        std::function<void(const Result&)> _seen;
    };
    auto journal = std::make_shared<Journal>();
    auto other =
        std::make_shared<Recorded>([journal](const Result& r) { journal->add(fmt::format("other {}", r.code)); });
    auto refused = std::make_shared<Recorded>([journal, other](const Result& r) {
        journal->add(fmt::format("refused {}", r.code));
        answerApplication(other, Result(ResultCode::DEVICE_BUSY));
    });
    auto added = std::make_shared<kavro_test::Gate>();
    CompletionRegistry::completions().run([handler, refused, added] {
        const kavro_test::RefusedStarts limit;
        auto task = std::make_shared<QTask>(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
        // As an operation answers: any failure of its steps is OPERATION_FAILED.
        task->onFinishedAsync = [refused](const QTaskResult&) { refused->result(ResultCode::OPERATION_FAILED); };
        handler->add(task);
        added->open();
    });
    ASSERT_TRUE(added->wait());
    ASSERT_TRUE(journal->waitForSize(2));
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"refused NO_FREE_MEMORY", "other DEVICE_BUSY"}));
    handler->close();
    CompletionRegistry::completions().waitUntilIdle();
}

// At the thread limit, a callback holding the application's lock waits for the answer of a call it made, while
// another application job (a listener's event) arrives that needs the same lock: the thread kept for the call's
// answer serves that answer, not the event, so the callback is answered at once, not when its own wait gives up.
TEST(CompletionThreadsTest, aThreadKeptForAnAnswerServesThatAnswerNotAnotherJob) {
    CompletionRegistry::completions().waitUntilIdle();
    auto handler = std::make_shared<QHandler>();
    handler->start();
    std::mutex applicationLock;
    auto journal = std::make_shared<Journal>();
    auto release = std::make_shared<kavro_test::Gate>();
    auto held = std::make_shared<kavro_test::Gate>();
    auto answered = std::make_shared<kavro_test::Gate>();
    auto done = std::make_shared<kavro_test::Gate>();
    auto called = std::make_shared<kavro_test::Gate>();
    std::optional<kavro_test::RefusedStarts> limit;
    bool answeredInTime = false;
    CompletionRegistry::completions().run([&, answered, done, called, held, release, journal] {
        std::lock_guard application(applicationLock);
        auto task = std::make_shared<QTask>(
            Priority::NORMAL, Commands{scripted("read", journal, {.holdAt = 1, .held = held, .release = release})}, 1,
            QTask::Tag::NONE);
        task->onFinishedAsync = [answered](const QTaskResult&) { answered->open(); };
        handler->add(task);
        limit.emplace(); // the thread for the answer was kept at the call; none can start from now on
        called->open();
        answeredInTime = answered->wait(std::chrono::seconds(5));
        done->open();
    });
    ASSERT_TRUE(called->wait());
    ASSERT_TRUE(held->wait());
    ASSERT_TRUE(limit.has_value());
    auto event = std::make_shared<kavro_test::Gate>();
    CompletionRegistry::completions().run([&applicationLock, event] {
        event->open();
        std::lock_guard application(applicationLock);
    });
    // The event took a thread (and blocks on the lock) or waits for one; then the read answers.
    EXPECT_TRUE(
        kavro_test::waitUntil([&] { return event->isOpen() || CompletionRegistry::completions().waitingCount() > 0; }));
    release->open();
    ASSERT_TRUE(done->wait(kavro_test::WaitLimit));
    EXPECT_TRUE(answeredInTime) << "the answer found its kept thread taken";
    limit.reset();
    EXPECT_TRUE(event->wait());
    handler->close();
    CompletionRegistry::completions().waitUntilIdle();
}

// Threads follow the work: answers given one after another, however many, are taken by the thread that finished
// the one before, and a burst of short ones by a few threads; after 10,000 jobs waited at the thread limit, the
// threads that come back are a few, a job given last is run in seconds, and a close keeps its bound meanwhile.
TEST(CompletionThreadsTest, threadsFollowTheWorkAndComeBackAFewAtATime) {
    {
        SCOPED_TRACE("1,000 answers of a task queue");
        CompletionRegistry::completions().waitUntilIdle();
        const auto before = CompletionRegistry::completions().threadsStarted();
        auto handler = std::make_shared<QHandler>();
        handler->start();
        std::atomic<int> answers{0};
        auto all = std::make_shared<kavro_test::Gate>();
        for (int i = 0; i < 1000; ++i) {
            auto task = std::make_shared<QTask>(Priority::NORMAL, Commands{}, i, QTask::Tag::NONE);
            task->onFinishedAsync = [&answers, all](const QTaskResult&) {
                if (++answers == 1000) all->open();
            };
            handler->add(task);
        }
        ASSERT_TRUE(all->wait());
        EXPECT_LE(CompletionRegistry::completions().threadsStarted() - before, 16u);
        handler->close();
        CompletionRegistry::completions().waitUntilIdle();
    }
    for (const bool closeAtOnce : {false, true}) {
        SCOPED_TRACE(closeAtOnce ? "closed as the threads come back" : "threads come back");
        auto registry = std::make_unique<CompletionRegistry>();
        std::atomic<int> ran{0};
        auto last = std::make_shared<kavro_test::Gate>();
        {
            const kavro_test::RefusedStarts limit;
            const ServingThreadMark serving("the test's worker");
            for (int i = 0; i < 10000; ++i) registry->run([&ran] { ++ran; });
            registry->run([last] { last->open(); });
            EXPECT_EQ(registry->waitingCount(), 10001u);
        }
        const auto returned = std::chrono::steady_clock::now();
        if (closeAtOnce) {
            registry->close(CompletionRegistry::ExitBound);
            EXPECT_LT(std::chrono::steady_clock::now() - returned,
                      CompletionRegistry::ExitBound + std::chrono::seconds(1));
        }
        EXPECT_TRUE(last->wait(std::chrono::seconds(5))) << "the job given last waited behind thread starts";
        EXPECT_TRUE(kavro_test::waitUntil([&] { return ran == 10000; }));
        EXPECT_LE(registry->threadsStarted(), 32u);
        registry.reset();
    }
}

// The child of the real thread-limit test: 0 when the callback ran off the worker and its call was refused.
int callAtARealThreadLimit() {
    auto handler = std::make_shared<QHandler>();
    handler->start();
    // A thread of the process that ends once the limit is set: its place is the only one free.
    auto ballastGo = std::make_shared<kavro_test::Gate>();
    std::thread ballast([ballastGo] { ballastGo->wait(); });
    constexpr uid_t Nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) return 3;
    const auto threads = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
    const rlimit limit{threads, threads};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 4;
    struct Seen {
        bool onServingThread = true;
        std::optional<ResultCode> innerCode;
        bool innerAnswered = false;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    auto outer = std::make_shared<QTask>(Priority::NORMAL, Commands{}, 1, QTask::Tag::NONE);
    outer->onFinishedAsync = [handler, seen](const QTaskResult&) {
        Seen result;
        result.onServingThread = onServingThread();
        auto innerAnswer = std::make_shared<std::promise<std::optional<ResultCode>>>();
        auto inner = std::make_shared<QTask>(Priority::NORMAL, Commands{}, 2, QTask::Tag::NONE);
        inner->onFinishedAsync = [innerAnswer](const QTaskResult& r) {
            const auto& failed = r.getFailedData();
            innerAnswer->set_value(
                failed && failed->exception ? std::optional(resultCodeFromException(failed->exception)) : std::nullopt);
        };
        auto future = innerAnswer->get_future();
        handler->add(inner);
        result.innerAnswered = future.wait_for(kavro_test::WaitLimit) == std::future_status::ready;
        if (result.innerAnswered) result.innerCode = future.get();
        seen->set_value(result);
    };
    auto future = seen->get_future();
    handler->add(outer);
    // The answer waits for a thread; one ends.
    if (!kavro_test::waitUntil([] { return CompletionRegistry::completions().waitingCount() > 0; })) return 5;
    ballastGo->open();
    ballast.join();
    if (future.wait_for(kavro_test::WaitLimit) != std::future_status::ready) return 6;
    const Seen result = future.get();
    // Joins the completion threads, which needs no new one: none is left finished and unjoined at the end.
    CompletionRegistry::completions().waitUntilIdle();
    // At the limit still, the inner call is refused.
    return (result.onServingThread                           ? 7
            : !result.innerAnswered                          ? 8
            : result.innerCode != ResultCode::NO_FREE_MEMORY ? 9
                                                             : 0);
}

// The thread limit as a process meets it: as an unprivileged user whose RLIMIT_NPROC is this process's thread count,
// a task's answer waits (never on the worker) until a thread of the process ends, and its callback's call for
// another task then finds no thread for its answer: it is refused at once with the reason, not left waiting. In a
// child process of its own; the limit binds root only once it has become another user.
TEST(CompletionThreadsDeathTest, atARealThreadLimitACallbacksCallIsRefusedAtOnce) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to become an otherwise unused user whose thread count is this process's alone";
    }
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ::alarm(60);
            // Ended at once: the leak check at exit would need a process of its own, past the limit.
            ::_exit(callAtARealThreadLimit());
        },
        testing::ExitedWithCode(0), "");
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

// After a close each job runs on a thread of its own; one given under a library lock (a transaction's progress) is
// never joined under it, also when its thread has finished before the start that made it returns. Many times over,
// since that order is a race; with the lock rule checked, a join under the lock ends the child.
TEST(CompletionThreadsDeathTest, aJobGivenUnderALibraryLockAfterTheCloseIsNeverJoinedUnderIt) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ::alarm(60);
            lock_rule::setChecked(true);
            auto* registry = new CompletionRegistry; // never destroyed: its jobs run on unowned to the end
            registry->close(std::chrono::milliseconds(0));
            static std::atomic<int> ran{0};
            constexpr int Jobs = 2000;
            LibraryMutex held;
            for (int i = 0; i < Jobs; ++i) {
                std::lock_guard lock(held);
                registry->run([] { ++ran; });
            }
            ::_exit(kavro_test::waitUntil([] { return ran == Jobs; }) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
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
