#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection/EventService.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/DeliveryLine.h"
#include "support/EventRecorder.h"
#include "support/LineDrain.h"
#include "support/LogCapture.h"
#include "support/RefusedStarts.h"
#include "support/ScriptedTransport.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

Dependencies withLine(std::shared_ptr<DeliveryLine> line) {
    Dependencies dependencies;
    dependencies.listenerLine = std::move(line);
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

TEST(EventServiceThreadsTest, DeliversWhatItShouldOnTheLineAndDropsTheRest) {
    enum class LineState {
        Open,
        Closed,
        Gone
    };
    struct Case {
        const char* name;
        bool listener;
        LineState line;
        EventType type;
        bool delivered;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"delivered", true, LineState::Open, EventType::OBJECT_ADDED, true, {}},
        {"no listener: dropped without a line", false, LineState::Open, EventType::OBJECT_ADDED, false, {}},
        {"UNKNOWN is never delivered", true, LineState::Open, EventType::UNKNOWN, false, {}},
        {"line closed, as the library object ends: dropped",
         true,
         LineState::Closed,
         EventType::OBJECT_ADDED,
         false,
         {}},
        {"line gone",
         true,
         LineState::Gone,
         EventType::OBJECT_ADDED,
         false,
         {"Could not deliver event OBJECT_ADDED, the listener's line is gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        auto recorder = std::make_shared<EventRecorder>();
        auto line = DeliveryLine::make();
        EventService service(withLine(line), c.listener ? recorder : nullptr, nullptr, nullptr);
        if (c.line == LineState::Closed) line->close();
        if (c.line == LineState::Gone) line.reset();

        service.fireEventToListener(c.type, std::string("text"), std::nullopt);
        EXPECT_EQ(messages(log.takeLines()), c.log); // said at once, on the firing thread
        // Every job the line took has run once the registry is idle: a closed line's too, had it taken one.
        CompletionRegistry::completions().waitUntilIdle();
        const auto received = recorder->received();
        ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(received[0].event, (Event{c.type, "text", std::nullopt}));
            EXPECT_NE(received[0].thread, std::this_thread::get_id());
        }
    }
}

TEST(EventServiceThreadsTest, EventsFromFourThreadsArriveOneAtATimeInEachThreadsOrderAndSurviveAThrowingListener) {
    auto line = DeliveryLine::make();
    auto recorder = std::make_shared<EventRecorder>();
    std::atomic<int> inListener{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> offRegistry{0}; // deliveries on a thread that is not a completion thread: a firing one
    recorder->onEach = [&](const Event& event) {
        if (!CompletionRegistry::completions().onOwnThread()) ++offRegistry;
        if (inListener.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield(); // a second delivery, were one running beside this one, would be seen here
        inListener.fetch_sub(1);
        if (event.message == "0:3") throw std::runtime_error("listener failed");
    };
    EventService service(withLine(line), recorder, nullptr, nullptr);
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

    CompletionRegistry::completions().waitUntilIdle(); // the last delivery has left the listener

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(offRegistry, 0);
    std::vector<int> next(Threads, 0);
    const auto received = recorder->received();
    for (const auto& entry : received) {
        const std::string& text = *entry.event.message;
        const int thread = std::stoi(text.substr(0, text.find(':')));
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[thread]++);
    }
}

// At the process's thread limit no delivery can start: the firing thread does not wait for one (nor delivers itself),
// and once a thread can start the events arrive, in order, on a completion thread.
TEST(EventServiceThreadsTest, AtTheThreadLimitTheFiringThreadNeitherWaitsNorDelivers) {
    auto& completions = CompletionRegistry::completions();
    completions.waitUntilIdle(); // no thread kept for an answer is left to take a delivery
    auto line = DeliveryLine::make();
    auto recorder = std::make_shared<EventRecorder>();
    std::atomic<int> offRegistry{0};
    recorder->onEach = [&](const Event&) {
        if (!completions.onOwnThread()) ++offRegistry;
    };
    EventService service(withLine(line), recorder, nullptr, nullptr);
    constexpr int Events = 50;
    {
        const RefusedStarts refused;
        std::thread firer([&] {
            for (int i = 0; i < Events; ++i)
                service.fireEventToListener(EventType::OBJECT_CHANGED, std::to_string(i), std::nullopt);
        });
        firer.join(); // it returned: nothing it did waited for a thread
        EXPECT_TRUE(recorder->received().empty());
        EXPECT_EQ(completions.waitingCount(), 1u); // the line's one drain, its events behind it
    }
    ASSERT_TRUE(recorder->waitForCount(Events));
    completions.waitUntilIdle();
    const auto received = recorder->received();
    ASSERT_EQ(received.size(), size_t{Events});
    for (int i = 0; i < Events; ++i) EXPECT_EQ(received[i].event.message, std::to_string(i));
    EXPECT_EQ(offRegistry, 0);
}

// A flood of events for a listener that cannot keep up: the backlog stops at its bound, what did not fit is dropped,
// and one WARN line counts it once the listener has caught up. Then events flow again.
TEST(EventServiceThreadsTest, AListenerThatFallsBehindHasABoundedBacklog) {
    constexpr size_t Bound = EventService::MaxPendingDeliveries;
    auto line = DeliveryLine::make();
    auto recorder = std::make_shared<EventRecorder>();
    Gate release;
    recorder->onEach = [&release](const Event& event) {
        if (event.message == "0") release.wait();
    };
    ScopedLogCapture log;
    EventService service(withLine(line), recorder, nullptr, nullptr);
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
    CompletionRegistry::completions().waitUntilIdle(); // the last delivery has left the listener and the log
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
        auto service = std::make_unique<LoopingEventService>(withLine(DeliveryLine::make()), nullptr,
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
