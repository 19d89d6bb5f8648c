// The ordered line that carries every ordered delivery into application code (the listener's events, observers'
// changes, progress updates): order across threads, one job at a time, off the adding thread, visibility from job
// to job, a throwing job, letting go of the line, and its close.

#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/DeliveryLine.h"
#include "support/LineDrain.h"
#include "support/LogCapture.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace libkavro;
using namespace kavro_test;

namespace {

// Opens a gate when destroyed, so that a test sees a job let go of without running.
struct LineJobDropSignal {
    explicit LineJobDropSignal(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    ~LineJobDropSignal() { gate->open(); }
    std::shared_ptr<Gate> gate;
};

TEST(DeliveryLineThreadsTest, RunsJobsOfEightThreadsOneAtATimeInEachThreadsOrderOffTheirThreads) {
    constexpr int Threads = 8;
    constexpr int PerThread = 300;
    auto& completions = CompletionRegistry::completions();
    // Written by the jobs without a lock, on whichever completion thread drains: each job sees what the one before
    // wrote (ThreadSanitizer judges that hand-over).
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> offRegistry{0}; // jobs run on a thread that is not a completion thread: an adding one
    const auto line = DeliveryLine::make();
    runTogether(Threads, [&](int t) {
        for (int i = 0; i < PerThread; ++i) {
            line->post([&, t, i] {
                if (inFlight.fetch_add(1) != 0) ++overlaps;
                if (!completions.onOwnThread()) ++offRegistry;
                ran.emplace_back(t, i);
                inFlight.fetch_sub(1);
            });
        }
    });
    ASSERT_TRUE(lineRanWhatWasAdded(*line));
    completions.waitUntilIdle(); // the marker's drain has left too: `ran` is read below

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(offRegistry, 0);
    ASSERT_EQ(ran.size(), size_t{Threads * PerThread});
    std::map<int, int> next;
    for (const auto& [thread, index] : ran) EXPECT_EQ(index, next[thread]++) << "thread " << thread;
}

TEST(DeliveryLineThreadsTest, AThrowingJobIsLoggedAndTheNextOneStillRuns) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string logged; // at FATAL, once for each throw
    };
    const std::vector<Case> cases{
        {"a standard exception", [] { throw std::runtime_error("listener failed"); },
         "Exception thrown from onFinishedAsync: listener failed"},
        {"anything else", [] { throw 42; }, "Exception thrown from onFinishedAsync: unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        const auto line = DeliveryLine::make();
        auto after = std::make_shared<std::atomic<int>>(0);
        line->post(c.thrower);
        line->post([after] { ++*after; });
        line->post(c.thrower);
        line->post([after] { ++*after; });
        ASSERT_TRUE(lineRanWhatWasAdded(*line));
        CompletionRegistry::completions().waitUntilIdle(); // the drain has left the log client
        EXPECT_EQ(*after, 2);
        EXPECT_EQ(log.takeLines(), std::vector<LogLine>(2, LogLine{LogLevel::FATAL, DefaultLogTag, c.logged}));
    }
}

// The last owner of the line lets go while it has jobs: at once after adding them, or from inside one of its jobs
// (as a job that lets go of what produced it). Every job still runs, nothing waits for itself, and the line is
// gone once none is left.
TEST(DeliveryLineThreadsTest, LetGoWhileItHasJobsItRunsThemAllThenGoes) {
    for (const bool fromInsideAJob : {false, true}) {
        SCOPED_TRACE(fromInsideAJob ? "let go from inside a job" : "let go at once by its maker");
        auto line = DeliveryLine::make();
        const std::weak_ptr<DeliveryLine> watched = line;
        auto release = std::make_shared<Gate>();
        auto ran = std::make_shared<std::atomic<int>>(0);
        auto lastRan = std::make_shared<Gate>();
        if (fromInsideAJob) {
            // The job holds the last owner and lets go of it halfway through.
            auto holder = std::make_shared<std::shared_ptr<DeliveryLine>>(line);
            line->post([holder, release, ran] {
                release->wait();
                holder->reset();
                ++*ran;
            });
        } else {
            line->post([release, ran] {
                release->wait();
                ++*ran;
            });
        }
        for (int i = 0; i < 5; ++i) line->post([ran] { ++*ran; });
        line->post([lastRan] { lastRan->open(); });
        line.reset();
        EXPECT_FALSE(watched.expired()) << "the line keeps itself while it has jobs";
        release->open();
        ASSERT_TRUE(lastRan->wait());
        CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(*ran, 6);
        EXPECT_TRUE(watched.expired());
    }
}

// A close while a job runs, from another thread (a library object ending beside a listener callback) or from the
// running job itself (an application that destroys the library object inside a listener callback): what waits is
// dropped and let go at once, the running job is not waited for and runs to its end, and later jobs are ignored.
TEST(DeliveryLineThreadsTest, CloseDropsWhatWaitsAndDoesNotWaitForTheRunningJob) {
    for (const bool fromTheRunningJob : {false, true}) {
        SCOPED_TRACE(fromTheRunningJob ? "closed by the running job" : "closed by another thread");
        auto line = DeliveryLine::make();
        auto started = std::make_shared<Gate>();
        auto closed = std::make_shared<Gate>();
        auto release = std::make_shared<Gate>();
        auto firstDone = std::make_shared<Gate>();
        auto dropped = std::make_shared<Gate>();
        auto laterRan = std::make_shared<std::atomic<int>>(0);
        // The running job holds the line, as a listener's delivery does through its drain.
        line->post([line, fromTheRunningJob, started, closed, release, firstDone] {
            started->open();
            if (fromTheRunningJob) {
                line->close();
                closed->open();
            }
            release->wait();
            firstDone->open();
        });
        line->add([laterRan, signal = std::make_shared<LineJobDropSignal>(dropped)] { ++*laterRan; });
        for (int i = 0; i < 5; ++i) line->add([laterRan] { ++*laterRan; });
        line->flush();
        ASSERT_TRUE(started->wait());

        if (fromTheRunningJob) {
            ASSERT_TRUE(closed->wait()); // returned inside the job: it did not wait for itself
        } else {
            line->close(); // returns while the job still runs
        }
        EXPECT_TRUE(dropped->wait()); // let go by the close, never run
        EXPECT_FALSE(firstDone->isOpen());
        line->post([laterRan] { ++*laterRan; }); // ignored
        release->open();
        ASSERT_TRUE(firstDone->wait());
        CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(*laterRan, 0);
    }
}

} // namespace
