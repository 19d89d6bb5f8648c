#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection/AsyncTaskQueue.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

// Sets a gate when the object that owns it is destroyed, so a test can see a callable being dropped.
struct DropSignal {
    explicit DropSignal(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    ~DropSignal() { gate->open(); }
    std::shared_ptr<Gate> gate;
};

TEST(AsyncTaskQueueThreadsTest, RunsCallablesOfEightThreadsOneAtATimeInEachThreadsOrder) {
    constexpr int Threads = 8;
    constexpr int PerThread = 300;
    std::vector<std::pair<int, int>> ran; // written only by the queue's worker
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::thread::id worker;
    std::atomic<int> otherThreads{0};
    std::vector<std::future<void>> last(Threads);
    {
        AsyncTaskQueue queue;
        std::vector<std::thread> producers;
        for (int t = 0; t < Threads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    auto future = queue.enqueue([&, t, i] {
                        if (inFlight.fetch_add(1) != 0) ++overlaps;
                        if (ran.empty()) worker = std::this_thread::get_id();
                        if (worker != std::this_thread::get_id()) ++otherThreads;
                        ran.emplace_back(t, i);
                        inFlight.fetch_sub(1);
                    });
                    if (i == PerThread - 1) last[t] = std::move(future);
                }
            });
        }
        for (auto& producer : producers) producer.join();
        for (auto& future : last) future.get();
    }

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(otherThreads, 0);
    ASSERT_EQ(ran.size(), size_t{Threads * PerThread});
    std::map<int, int> next;
    for (const auto& [thread, index] : ran) EXPECT_EQ(index, next[thread]++) << "thread " << thread;
}

TEST(AsyncTaskQueueThreadsTest, AThrowingCallableReachesOnlyItsFuture) {
    AsyncTaskQueue queue;
    auto failing = queue.enqueue([]() -> int { throw std::runtime_error("listener failed"); });
    auto next = queue.enqueue([](int value) { return value * 2; }, 21);
    EXPECT_EQ(next.get(), 42);
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(AsyncTaskQueueThreadsTest, DestructionDropsQueuedCallablesAndWaitsForTheRunningOne) {
    auto queue = std::make_unique<AsyncTaskQueue>();
    Gate started, release;
    auto dropped = std::make_shared<Gate>();
    std::atomic<bool> firstDone{false};
    std::atomic<int> laterRan{0};
    queue->enqueue([&] {
        started.open();
        release.wait();
        firstDone = true;
    });
    std::vector<std::future<void>> later;
    later.push_back(queue->enqueue([&, signal = std::make_shared<DropSignal>(dropped)] { ++laterRan; }));
    for (int i = 0; i < 5; ++i) later.push_back(queue->enqueue([&] { ++laterRan; }));
    ASSERT_TRUE(started.wait());

    std::thread destroyer([&] { queue.reset(); });
    ASSERT_TRUE(dropped->wait()); // the destructor has emptied the queue while the first callable still runs
    EXPECT_FALSE(firstDone);
    release.open();
    destroyer.join();

    EXPECT_TRUE(firstDone); // completed before the destructor returned
    EXPECT_EQ(laterRan, 0);
    for (auto& future : later) EXPECT_THROW(future.get(), std::future_error);
}

TEST(AsyncTaskQueueThreadsTest, ReleasedOnItsOwnWorkerItDoesNotWaitForItself) {
    // The gates are shared with the callables: the worker may still be leaving them when the test ends.
    auto queue = std::make_shared<AsyncTaskQueue>();
    auto release = std::make_shared<Gate>();
    auto finished = std::make_shared<Gate>();
    auto dropped = std::make_shared<Gate>();
    queue->enqueue([release, holder = queue] { release->wait(); });
    queue->enqueue([finished, signal = std::make_shared<DropSignal>(dropped)] { finished->open(); });
    queue.reset(); // the first callable now holds the last reference
    release->open();
    // The queue is destroyed on its worker as the first callable is released: the second is dropped, never
    // run, and nothing waits for itself.
    ASSERT_TRUE(dropped->wait());
    EXPECT_FALSE(finished->isOpen());
}

} // namespace
