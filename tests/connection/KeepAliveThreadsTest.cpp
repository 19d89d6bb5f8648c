#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/VendorOperations.h"
#include "support/EventRecorder.h"
#include "support/FakeTime.h"
#include "support/LogCapture.h"
#include "support/PtpIpRig.h"
#include "support/ScriptedCommand.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

size_t threadCount() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// True once the process runs at most `count` threads, within `limit`.
bool threadsBackTo(size_t count, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (threadCount() > count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The keep-alives the camera answered.
struct KeepAliveLog {
    void add() {
        std::lock_guard lock(mutex);
        ++answered;
    }
    bool waitForCount(size_t count) {
        return waitUntil([&] {
            std::lock_guard lock(mutex);
            return answered >= count;
        });
    }
    std::mutex mutex; // guards `answered`
    size_t answered = 0;
};

// A connection whose keep-alive worker runs on a clock the test moves.
struct KeepAliveRig {
    KeepAliveRig() {
        time->install(rig.dependencies.timing);
        rig.camera->registerOperation(
            {simcam::vop::KAKeepSessionActive, false, true, [log = log](simcam::CameraState&, const simcam::Request&) {
                 log->add();
                 return simcam::Reply::ok();
             }});
        EXPECT_EQ(rig.connect(), "");
        EXPECT_EQ(rig.operation(IPPTOpCode::OpenSession, {1042})->executeTyped()->status,
                  QCommandResult::Status::SUCCESS);
        rig.connection->startQueue();
        rig.connection->setListener(events, nullptr);
    }
    size_t queuedKeepAlives() {
        const auto queue = rig.connection->getQueueService();
        return queue ? queue->getQHandler()->countTasksByTag(QTask::Tag::KEEP_ALIVE) : 0;
    }
    // True once no keep-alive is queued: the last one answered has stamped the connection's traffic time.
    bool keepAlivesDone() {
        return waitUntil([&] { return queuedKeepAlives() == 0; });
    }

    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    std::shared_ptr<KeepAliveLog> log = std::make_shared<KeepAliveLog>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    PtpIpRig rig;
};

// The system's interval on the test's clock, moved a quarter interval at a time with a whole pass of the worker
// after each move: the worker asks at the first pass, then at the first pass past an interval since it last asked.
TEST(KeepAliveThreadsTest, AsksAtOnceThenOncePerIntervalAndNeverQueuesTwo) {
    KeepAliveRig k;
    std::mutex askedMutex; // guards `asked`
    std::vector<FakeTime::Clock::time_point> asked;
    k.rig.connection->onKeepAliveAsked = [&] {
        std::lock_guard lock(askedMutex);
        asked.push_back(k.time->now());
    };
    auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    k.rig.camera->injectFault(simcam::vop::KAKeepSessionActive, held);

    constexpr auto interval = std::chrono::milliseconds(3s);
    constexpr auto step = interval / 4;
    const auto start = k.time->now();
    k.rig.connection->startKeepAliveWorker(interval, 60s);
    ASSERT_TRUE(gate->waitUntilReached(20s)); // the clock has not moved: asked at once

    // While the first is held, three intervals pass: the worker finds it queued and adds none.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(k.time->advanceAndPass(step));
    EXPECT_EQ(k.queuedKeepAlives(), 1u);
    gate->open();
    ASSERT_TRUE(k.log->waitForCount(1));
    ASSERT_TRUE(k.keepAlivesDone());
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(k.time->advanceAndPass(step));
    EXPECT_TRUE(k.log->waitForCount(2)); // the ones asked after it reach the camera

    k.rig.connection->waitForKeepaliveThread();
    std::lock_guard lock(askedMutex);
    ASSERT_GE(asked.size(), 5u);
    EXPECT_EQ(asked.front(), start);
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i] - asked[i - 1], interval + step) << i;
    EXPECT_TRUE(k.events->received().empty());
}

// A stop does not wait out the worker's pause between passes: a disconnect would otherwise take up to a pass.
TEST(KeepAliveThreadsTest, AStopCutsThePauseBetweenPassesShort) {
    PtpIpRig rig;
    rig.dependencies.timing.keepAlivePass = 3 * WaitLimit; // the real pause, long enough to fail the test
    const auto log = std::make_shared<KeepAliveLog>();
    rig.camera->registerOperation(
        {simcam::vop::KAKeepSessionActive, false, true, [log](simcam::CameraState&, const simcam::Request&) {
             log->add();
             return simcam::Reply::ok();
         }});
    ASSERT_EQ(rig.connect(), "");
    ASSERT_EQ(rig.operation(IPPTOpCode::OpenSession, {1042})->executeTyped()->status, QCommandResult::Status::SUCCESS);
    rig.connection->startQueue();
    rig.connection->startKeepAliveWorker(60s, 60s);
    ASSERT_TRUE(log->waitForCount(1)); // the first pass has asked: the worker pauses now

    const auto stopped = Clock::now();
    rig.connection->waitForKeepaliveThread();
    EXPECT_LT(Clock::now() - stopped, WaitLimit);
}

TEST(KeepAliveThreadsTest, SilenceIsOneLossUnlessSuspended) {
    constexpr auto timeout = std::chrono::milliseconds(300);
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "not suspended");
        KeepAliveRig k;
        const size_t threadsBefore = threadCount();
        ScopedLogCapture log;
        k.rig.connection->setKeepAliveTimeoutSuspended(suspended);
        // A long interval: after the first keep-alive the camera hears nothing more.
        k.rig.connection->startKeepAliveWorker(60s, timeout);
        ASSERT_TRUE(k.log->waitForCount(1));
        ASSERT_TRUE(k.keepAlivesDone());
        // Silence as long as the time-out is not yet past it.
        ASSERT_TRUE(k.time->advanceAndPass(timeout));
        if (suspended) {
            ASSERT_TRUE(k.time->advanceAndPass(3 * timeout)); // three time-outs more
            EXPECT_TRUE(k.events->received().empty());
            EXPECT_EQ(k.rig.connection->getConnectionState(), ConnectionState::CONNECTED);
            k.rig.connection->setKeepAliveTimeoutSuspended(false);
        } else {
            EXPECT_TRUE(k.events->received().empty());
            k.time->advance(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(k.events->waitForCount(1));
        EXPECT_EQ(k.events->types(), std::vector<EventType>{EventType::CAMERA_CONNECTION_LOST});
        // The worker cleans up, tells the listener, and then ends; the queue worker ends with the queue:
        // no thread is left.
        ASSERT_TRUE(threadsBackTo(threadsBefore - 1));
        EXPECT_EQ(k.rig.connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
        EXPECT_EQ(k.rig.connection->getQueueService(), nullptr);
        EXPECT_EQ(k.events->received().size(), 1u);
        const auto lines = log.takeLines();
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), LogLine{LogLevel::DEBUG, DefaultLogTag, "cleaning up Connection"}),
            1);
    }
}

TEST(KeepAliveThreadsTest, FourThreadsReportingALossRaiseOneEventAndOneCleanUp) {
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        auto connection = std::make_shared<NetworkConnection>(Dependencies{});
        auto events = std::make_shared<EventRecorder>();
        // The winner's teardown is held by a step of the queue it stops until the three others have reported:
        // every report meets the loss under way.
        const auto othersDone = std::make_shared<Gate>();
        const auto stepHeld = std::make_shared<Gate>();
        connection->setListener(events, nullptr);
        connection->setState(ConnectionState::CONNECTED);
        connection->startQueue();
        const auto queue = connection->getQueueService();
        ASSERT_TRUE(queue);
        queue->getQHandler()->add(queue->createQTask(
            {scripted("hold", std::make_shared<Journal>(), {.holdAt = 1, .held = stepHeld, .release = othersDone})},
            Priority::NORMAL, QTask::Tag::NONE));
        ASSERT_TRUE(stepHeld->wait());
        ScopedLogCapture log;
        Gate go;
        std::atomic<int> returned{0};
        std::vector<std::thread> reporters;
        for (int t = 0; t < 4; ++t) {
            reporters.emplace_back([&] {
                go.wait();
                connection->disconnectOnConnectionLoss();
                if (++returned == 3) othersDone->open();
            });
        }
        go.open();
        for (auto& reporter : reporters) reporter.join();
        ASSERT_TRUE(events->waitForCount(1));
        CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(events->received().size(), 1u);
        const auto lines = log.takeLines();
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), LogLine{LogLevel::DEBUG, DefaultLogTag, "cleaning up Connection"}),
            1);
        EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
        // The clean-up has ended: a new report is a new loss.
        connection->disconnectOnConnectionLoss();
        EXPECT_TRUE(events->waitForCount(2));
    }
}

TEST(KeepAliveThreadsTest, AListenerMayDropTheConnectionFromTheLossCallback) {
    auto connection = std::make_shared<NetworkConnection>(Dependencies{});
    const std::weak_ptr<NetworkConnection> weak = connection;
    auto events = std::make_shared<EventRecorder>();
    auto owner = std::make_shared<std::shared_ptr<NetworkConnection>>(connection);
    events->onEach = [owner](const Event&) { owner->reset(); }; // the application lets go of it
    connection->setListener(events, nullptr);
    connection->setState(ConnectionState::CONNECTED);
    connection->startQueue();
    const size_t threadsBefore = threadCount();
    connection->startKeepAliveWorker(60s, 100ms); // no camera: silence at once
    connection.reset();                           // only the application's holder is left

    ASSERT_TRUE(events->waitForCount(1));
    // The worker's own pass released the last owner: the connection ends on the worker, which detaches.
    EXPECT_TRUE(threadsBackTo(threadsBefore - 1)); // the queue worker is gone as well
    const auto deadline = Clock::now() + 10s;
    while (!weak.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

} // namespace
