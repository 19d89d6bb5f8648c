#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection/AsyncTaskQueue.h"
#include "connection/EventService.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/ScriptedTransport.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

Dependencies withQueue(std::shared_ptr<AsyncTaskQueue> queue) {
    Dependencies dependencies;
    dependencies.asyncTaskQueue = std::move(queue);
    return dependencies;
}

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.message);
    return texts;
}

// A transport that counts `close`.
class ClosableTransport : public ScriptedTransport {
public:
    void close() override { ++closed; }
    std::atomic<int> closed{0};
};

// An event service whose thread runs until it is asked to stop, as the vendor event loop does.
class LoopingEventService : public EventService {
public:
    using EventService::EventService;
    ~LoopingEventService() override { stop(); }

    Gate running;
    std::thread::id sinkThread;

protected:
    void eventSink() override {
        sinkThread = std::this_thread::get_id();
        running.open();
        while (!_stopRequested) std::this_thread::yield();
    }
};

TEST(EventServiceThreadsTest, DeliversWhatItShouldOnTheQueueWorkerAndDropsTheRest) {
    struct Case {
        const char* name;
        bool listener;
        bool queueAlive;
        EventType type;
        bool delivered;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"delivered", true, true, EventType::OBJECT_ADDED, true, {}},
        {"no listener: dropped without a line", false, true, EventType::OBJECT_ADDED, false, {}},
        {"UNKNOWN is never delivered", true, true, EventType::UNKNOWN, false, {}},
        {"queue gone",
         true,
         false,
         EventType::OBJECT_ADDED,
         false,
         {"Could not queue event OBJECT_ADDED, consumer event queue expired"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto recorder = std::make_shared<EventRecorder>();
        auto queue = std::make_shared<AsyncTaskQueue>();
        EventService service(withQueue(queue), c.listener ? recorder : nullptr, nullptr, nullptr);
        if (!c.queueAlive) queue.reset();

        service.fireEventToListener(c.type, std::string("text"), std::nullopt);
        EXPECT_EQ(messages(log.takeLines()), c.log); // said at once, on the firing thread
        // A marker event through a second service on the same queue: once it arrives, the first was handled.
        auto marker = std::make_shared<EventRecorder>();
        if (queue) {
            EventService(withQueue(queue), marker, nullptr, nullptr)
                .fireEventToListener(EventType::OBJECT_REMOVED, std::nullopt, std::nullopt);
            ASSERT_TRUE(marker->waitForCount(1));
        }
        const auto received = recorder->received();
        ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(received[0].event, (Event{c.type, "text", std::nullopt}));
            EXPECT_EQ(received[0].thread, marker->received()[0].thread); // the queue's one worker
            EXPECT_NE(received[0].thread, std::this_thread::get_id());
        }
    }
}

TEST(EventServiceThreadsTest, EventsFromFourThreadsArriveInEachThreadsOrderAndSurviveAThrowingListener) {
    auto queue = std::make_shared<AsyncTaskQueue>();
    auto recorder = std::make_shared<EventRecorder>();
    recorder->onEach = [](const Event& event) {
        if (event.message == "0:3") throw std::runtime_error("listener failed");
    };
    EventService service(withQueue(queue), recorder, nullptr, nullptr);
    constexpr int Threads = 4;
    constexpr int PerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                service.fireEventToListener(EventType::OBJECT_CHANGED, std::to_string(t) + ":" + std::to_string(i),
                                            std::nullopt);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(recorder->waitForCount(Threads * PerThread));

    std::vector<int> next(Threads, 0);
    const auto received = recorder->received();
    for (const auto& entry : received) {
        const std::string& text = *entry.event.message;
        const int thread = std::stoi(text.substr(0, text.find(':')));
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[thread]++);
        EXPECT_EQ(entry.thread, received[0].thread);
    }
}

// A flood of events for a listener that cannot keep up: the backlog stops at its bound, what did not fit is dropped,
// and one WARN line counts it once the listener has caught up. Then events flow again.
TEST(EventServiceThreadsTest, AListenerThatFallsBehindHasABoundedBacklog) {
    constexpr size_t Bound = EventService::MaxPendingDeliveries;
    auto queue = std::make_shared<AsyncTaskQueue>();
    auto recorder = std::make_shared<EventRecorder>();
    Gate release;
    recorder->onEach = [&release](const Event& event) {
        if (event.message == "0") release.wait();
    };
    ScopedLogCapture log;
    EventService service(withQueue(queue), recorder, nullptr, nullptr);
    for (size_t i = 0; i < Bound + 100; ++i)
        service.fireEventToListener(EventType::SENSITIVITY_CHANGED, std::to_string(i), std::nullopt);
    release.open();
    ASSERT_TRUE(log.waitFor("Event listener fell behind: dropped 100 events while " + std::to_string(Bound) +
                            " waited for it"));
    service.fireEventToListener(EventType::OBJECT_ADDED, std::nullopt, std::nullopt);
    ASSERT_TRUE(recorder->waitForCount(Bound + 1));
    const auto received = recorder->received();
    EXPECT_EQ(received.size(), Bound + 1);
    EXPECT_EQ(received[Bound - 1].event.message, std::to_string(Bound - 1)); // the first ones, in order
    EXPECT_EQ(received[Bound].event.type, EventType::OBJECT_ADDED);
}

TEST(EventServiceThreadsTest, StopClosesTheChannelLogsAndJoinsOnlyARunningThread) {
    struct Case {
        const char* name;
        bool transport;
        bool start;
        int stops;
    };
    for (const Case& c : {Case{"stop before start", true, false, 1}, Case{"two stops", true, true, 2},
                          Case{"USB road: no channel", false, true, 1}}) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto transport = std::make_shared<ClosableTransport>();
        auto service = std::make_unique<LoopingEventService>(withQueue(std::make_shared<AsyncTaskQueue>()), nullptr,
                                                             c.transport ? transport : nullptr, nullptr);
        if (c.start) {
            service->start();
            ASSERT_TRUE(service->running.wait());
            EXPECT_NE(service->sinkThread, std::this_thread::get_id());
        }
        for (int i = 0; i < c.stops; ++i) service->stop(); // returns only after the loop has seen the request
        EXPECT_EQ(transport->closed, c.transport ? c.stops : 0);
        EXPECT_EQ(messages(log.takeLines()), std::vector<std::string>(c.stops, "aborting event thread"));
        service.reset();
        EXPECT_EQ(
            messages(log.takeLines()),
            (std::vector<std::string>{"aborting event thread", "Destructing EventService", "aborting event thread"}));
    }
}

TEST(EventServiceThreadsTest, AnEventThreadThatStopsItsOwnServiceIsNotJoinedByItself) {
    struct SelfStopping : EventService {
        using EventService::EventService;
        std::shared_ptr<Gate> done = std::make_shared<Gate>();
        void eventSink() override {
            const auto gate = done; // the service may be gone once `stop` has detached this thread
            stop();
            gate->open();
        }
    };
    auto service = std::make_unique<SelfStopping>(Dependencies{}, nullptr, nullptr, nullptr);
    const auto done = service->done;
    service->start();
    ASSERT_TRUE(done->wait());
    service.reset();
}

} // namespace
