// Throughput and latency of the task queue: how many empty command steps one queue runs per
// second, and how long a REAL_TIME task waits from `add` to its first step while a BACKGROUND task
// keeps the worker busy (the wait is one background step at most, then the heap's choice).

#include "queue/engine/QueueServiceImpl.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

using namespace libkavro;
using Clock = std::chrono::steady_clock;

namespace {

// Finishes at its first step and does nothing else.
class EmptyCommand : public QCommand {
public:
    EmptyCommand() : QCommand(0) {}
    std::shared_ptr<QCommandResult> executeStep() override {
        return std::make_shared<QCommandResult>(id, QCommandResult::Status::SUCCESS);
    }
    std::shared_ptr<QCommandResult> finishCancelled() override {
        return std::make_shared<QCommandResult>(id, QCommandResult::Status::CANCELLED);
    }
    std::shared_ptr<QCommandResult> finishObsolete() override {
        return std::make_shared<QCommandResult>(id, QCommandResult::Status::OBSOLETE);
    }
};

// Never finishes until told; each step busy-waits for `stepTime` first.
class BusyCommand : public EmptyCommand {
public:
    explicit BusyCommand(std::chrono::microseconds stepTime) : stepTime(stepTime) {}
    std::shared_ptr<QCommandResult> executeStep() override {
        for (auto end = Clock::now() + stepTime; Clock::now() < end;) {
        }
        return done.load(std::memory_order_relaxed) ? EmptyCommand::executeStep() : nullptr;
    }
    std::atomic<bool> done{false};

private:
    const std::chrono::microseconds stepTime;
};

// Records the time of its one step.
class StampCommand : public EmptyCommand {
public:
    std::shared_ptr<QCommandResult> executeStep() override {
        stepped = Clock::now();
        return EmptyCommand::executeStep();
    }
    Clock::time_point stepped;
};

class Signal {
public:
    void set() {
        {
            std::lock_guard lock(mutex);
            isSet = true;
        }
        condition.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        condition.wait(lock, [this] { return isSet; });
        isSet = false;
    }

private:
    std::mutex mutex; // guards `isSet`
    std::condition_variable condition;
    bool isSet = false;
};

void BM_EmptyCommandSteps(benchmark::State& state) {
    const auto commandsPerTask = static_cast<size_t>(state.range(0));
    QueueServiceImpl queue;
    queue.start();
    Signal finished;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::shared_ptr<QCommand>> commands;
        commands.reserve(commandsPerTask);
        for (size_t i = 0; i < commandsPerTask; ++i) {
            commands.push_back(std::make_shared<EmptyCommand>());
        }
        auto task = queue.createQTask(std::move(commands), Priority::NORMAL, QTask::Tag::NONE);
        task->onFinished = [&finished](const QTaskResult&) { finished.set(); };
        state.ResumeTiming();
        queue.getQHandler()->add(std::move(task));
        finished.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (commandsPerTask + 1))); // steps
}
BENCHMARK(BM_EmptyCommandSteps)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument: microseconds of work in each background step; -1 for an idle queue (worker asleep).
void BM_RealTimeLatencyBehindBackground(benchmark::State& state) {
    QueueServiceImpl queue;
    queue.start();
    std::shared_ptr<BusyCommand> background;
    if (state.range(0) >= 0) {
        background = std::make_shared<BusyCommand>(std::chrono::microseconds(state.range(0)));
        queue.getQHandler()->add(queue.createQTask({background}, Priority::BACKGROUND, QTask::Tag::NONE));
    }
    // Each add comes at a random moment of the background step (an untimed pause first), not in
    // step with the worker.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pauseMicroseconds(0,
                                                         static_cast<int>(std::max<int64_t>(2 * state.range(0), 20)));
    Signal stepped;
    for (auto _ : state) {
        for (auto end = Clock::now() + std::chrono::microseconds(pauseMicroseconds(random)); Clock::now() < end;) {
        }
        auto stamp = std::make_shared<StampCommand>();
        auto urgent = queue.createQTask({stamp}, Priority::REAL_TIME, QTask::Tag::NONE);
        urgent->onFinished = [&stepped](const QTaskResult&) { stepped.set(); };
        const auto added = Clock::now();
        queue.getQHandler()->add(std::move(urgent));
        stepped.wait();
        state.SetIterationTime(std::chrono::duration<double>(stamp->stepped - added).count());
    }
    if (background) {
        background->done = true;
    }
}
BENCHMARK(BM_RealTimeLatencyBehindBackground)
    ->Arg(0)
    ->Arg(100)
    ->Arg(-1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
