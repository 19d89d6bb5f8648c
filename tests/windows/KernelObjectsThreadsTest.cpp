// The stand-in's kernel objects, judged one kind at a time by tables of steps that named threads take in turn.
#include "support/ThreadSync.h"

#include "platform/Synch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// A thread that runs what it is given, one call at a time, until it ends; a kernel mutex belongs to the thread that
// took it, so each step runs on the thread the table names.
class Actor {
public:
    Actor() : _thread([this] { _run(); }) {}
    // Joining here matters: destroying a `std::thread` that is still joinable terminates the
    // program. After an explicit `end()` this second call finds nothing left to join.
    ~Actor() { end(); }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Queues `f` and blocks until the actor's thread has run it, so steps on different threads
    // still happen strictly one after another. An exception thrown by `f` comes out of `get()` on
    // the calling thread. Call it only before `end()`: afterwards no thread is left to take the
    // work, and `get()` would wait forever.
    template <class F>
    auto run(F f) -> decltype(f()) {
        // A `std::packaged_task` can only be moved, while the queue's `std::function` needs
        // something copyable. So the task stays a local, the queue gets a lambda that refers to
        // it, and this call must not return before the result is there.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(_mutex);
            _work.emplace_back([&task] { task(); });
        }
        _changed.notify_all();
        return result.get();
    }

    // Ends the thread (joined): whatever it holds is left as a thread's end leaves it.
    void end() {
        {
            // The flag changes under the mutex so that the thread cannot test its condition, miss
            // the change and then sleep through the notification.
            std::lock_guard lock(_mutex);
            _ending = true;
        }
        _changed.notify_all();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            // The condition is tested before sleeping, so work queued before the thread first gets
            // here is not missed, and a spurious wake-up goes back to waiting.
            _changed.wait(lock, [this] { return _ending || !_work.empty(); });
            // Ending counts only once the queue is empty: work queued before `end()` is still run.
            if (_work.empty()) {
                return;
            }
            auto work = std::move(_work.front());
            _work.pop_front();
            // The call runs without the lock, so `run` and `end` can take the mutex while a step
            // is still busy.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex _mutex; // guards `_work` and `_ending`
    std::condition_variable _changed;
    std::deque<std::function<void()>> _work;
    bool _ending = false;
    // Declared last because members are constructed in this order: the new thread uses the mutex,
    // the condition, the queue and the flag at once, so they must exist before it starts.
    std::thread _thread;
};

enum class Do {
    Wait,    // WaitForSingleObject with no time-out to spare: expect its result
    Release, // ReleaseMutex / ReleaseSemaphore(1) / SetEvent: expect TRUE, or FALSE and the error
    Reset,   // ResetEvent
    End      // the thread ends
};

struct Step {
    char actor;
    Do action;
    // Reset and End do not look at this; the tables put 0 there.
    DWORD expected;          // Wait: the wait's result; Release: TRUE or FALSE
    DWORD expectedError = 0; // for a FALSE release
};

// The index counts from 0: the third step of a table, taken by B, reads "step 2 by B".
std::string describe(const Step& step, std::size_t index) {
    return "step " + std::to_string(index) + " by " + step.actor;
}

// Runs `steps` against `object` with one actor per letter; Release calls `release`.
void runSteps(HANDLE object, const std::vector<Step>& steps, const std::function<BOOL(HANDLE)>& release,
              const std::string& label) {
    // The threads live for one call only. Those still running are joined on return, before the
    // caller closes the object; in the "recursion" table B still owns the mutex at that point.
    std::map<char, std::unique_ptr<Actor>> actors;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        auto& actor = actors[step.actor];
        // The map makes an empty entry on first mention of a letter, and the thread starts here. A
        // letter used again after its End would get a new thread, which owns nothing.
        if (!actor) {
            actor = std::make_unique<Actor>();
        }
        const std::string where = label + ", " + describe(step, i);
        switch (step.action) {
        case Do::Wait:
            // A time-out of 0 only polls, so a wait that cannot be met reports WAIT_TIMEOUT
            // instead of blocking the whole table.
            EXPECT_EQ(actor->run([&] { return WaitForSingleObject(object, 0); }), step.expected) << where;
            break;
        case Do::Release: {
            // The last error belongs to the calling thread, so it has to be read in the same call
            // as the release; read after `run` it would be the test thread's. Clearing it first
            // keeps an older error from passing as this one's.
            const auto [result, error] = actor->run([&] {
                SetLastError(0);
                const BOOL released = release(object);
                return std::pair{released, GetLastError()};
            });
            EXPECT_EQ(static_cast<DWORD>(result), step.expected) << where;
            if (!result) {
                EXPECT_EQ(error, step.expectedError) << where;
            }
            break;
        }
        case Do::Reset: EXPECT_TRUE(actor->run([&] { return ResetEvent(object); })) << where; break;
        case Do::End:
            // `end()` joins, so the thread is really gone before the next step looks at what it
            // held. `actor` refers into the map, so the erase has to come after its last use.
            actor->end();
            actors.erase(step.actor);
            break;
        }
    }
}

// In "recursion" A waits twice, so its first release leaves one hold and B still times out; the
// second frees the mutex for B, and A's third is refused. When A ends with two holds, B is told of
// it by WAIT_ABANDONED_0 yet needs just one release, and C then gets a plain WAIT_OBJECT_0.
TEST(KernelObjectsThreadsTest, MutexesAreRecursiveOwnedByOneThreadAndAbandonedByAnEndedOwner) {
    const struct {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"recursion",
         {{'A', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Wait, WAIT_OBJECT_0},
          {'B', Do::Wait, WAIT_TIMEOUT},
          {'A', Do::Release, TRUE},
          {'B', Do::Wait, WAIT_TIMEOUT},
          {'A', Do::Release, TRUE},
          {'B', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Release, FALSE, ERROR_NOT_OWNER}}},
        {"a non-owner's release is refused",
         {{'A', Do::Wait, WAIT_OBJECT_0},
          {'B', Do::Release, FALSE, ERROR_NOT_OWNER},
          {'B', Do::Wait, WAIT_TIMEOUT},
          {'A', Do::Release, TRUE},
          {'A', Do::Release, FALSE, ERROR_NOT_OWNER},
          {'B', Do::Wait, WAIT_OBJECT_0}}},
        {"abandoned twice over: the next waiter owns it once, and is told once",
         {{'A', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::End, 0},
          {'B', Do::Wait, WAIT_ABANDONED_0},
          {'C', Do::Wait, WAIT_TIMEOUT},
          {'B', Do::Release, TRUE},
          {'B', Do::Release, FALSE, ERROR_NOT_OWNER},
          {'C', Do::Wait, WAIT_OBJECT_0}}},
        {"an owner that let go before it ended abandons nothing",
         {{'A', Do::Wait, WAIT_OBJECT_0}, {'A', Do::Release, TRUE}, {'A', Do::End, 0}, {'B', Do::Wait, WAIT_OBJECT_0}}},
    };
    for (const auto& c : cases) {
        // Each table gets a new mutex, since the one before may end owned by a thread that has
        // since gone.
        const HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
        ASSERT_NE(mutex, nullptr);
        runSteps(mutex, c.steps, ReleaseMutex, c.label);
        EXPECT_TRUE(CloseHandle(mutex));
    }
}

TEST(KernelObjectsThreadsTest, AMutexCreatedOwnedBelongsToItsCreator) {
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    Actor other;
    EXPECT_EQ(other.run([&] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(other.run([&] { return WaitForSingleObject(mutex, 0); }), WAIT_OBJECT_0);
    other.end();
    // `other` ended while it held the mutex. The abandoned result still makes this thread the
    // owner, which is why the release below succeeds.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// Unlike a mutex, a semaphore has no owner, so one actor may release what another waits for. In
// the first table the count goes 0, 1, 2; the third release is refused and leaves 2, which two
// waits use up before the last one times out.
TEST(KernelObjectsThreadsTest, SemaphoresCountUpToTheirMaximum) {
    const struct {
        const char* label;
        LONG initial;
        LONG maximum;
        std::vector<Step> steps;
    } cases[] = {
        {"released to the maximum, then refused",
         0,
         2,
         {{'A', Do::Wait, WAIT_TIMEOUT},
          {'A', Do::Release, TRUE},
          {'B', Do::Release, TRUE},
          {'A', Do::Release, FALSE, ERROR_TOO_MANY_POSTS},
          {'B', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Wait, WAIT_TIMEOUT}}},
        {"starting full", 1, 1, {{'A', Do::Release, FALSE, ERROR_TOO_MANY_POSTS}, {'B', Do::Wait, WAIT_OBJECT_0}}},
    };
    // Brings `ReleaseSemaphore` to the one-argument form that `runSteps` calls.
    const auto releaseOne = [](HANDLE semaphore) { return ReleaseSemaphore(semaphore, 1, nullptr); };
    for (const auto& c : cases) {
        const HANDLE semaphore = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
        ASSERT_NE(semaphore, nullptr);
        runSteps(semaphore, c.steps, releaseOne, c.label);
        CloseHandle(semaphore);
    }

    const HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 5, nullptr);
    // No count is negative, so a previous count of 1 below must have been written by the call.
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
    EXPECT_EQ(previous, 1);
    // The count is 4 after the release of 3, and 2 more would pass the maximum of 5. The release
    // is refused as a whole, not cut down to 1: the next call still reports 4 as the previous
    // count.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 4);
    CloseHandle(semaphore);
    // In turn: a maximum of zero, an initial count above the maximum, and a negative initial
    // count.
    for (const auto& [initial, maximum] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{-1, 2}}) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, initial, maximum, nullptr), nullptr) << initial << "/" << maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// The manual event lets both A and B through until it is reset. The automatic one is used up by a
// single wait, and setting it twice in a row does not add up: B's wait succeeds and A's next one
// times out.
TEST(KernelObjectsThreadsTest, ManualEventsStaySignalledAndAutomaticOnesSatisfyOneWait) {
    const struct {
        const char* label;
        BOOL manualReset;
        BOOL initial;
        std::vector<Step> steps;
    } cases[] = {
        {"manual",
         TRUE,
         FALSE,
         {{'A', Do::Wait, WAIT_TIMEOUT},
          {'B', Do::Release, TRUE},
          {'A', Do::Wait, WAIT_OBJECT_0},
          {'B', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Reset, 0},
          {'B', Do::Wait, WAIT_TIMEOUT}}},
        {"automatic",
         FALSE,
         TRUE,
         {{'A', Do::Wait, WAIT_OBJECT_0},
          {'B', Do::Wait, WAIT_TIMEOUT},
          {'A', Do::Release, TRUE},
          {'A', Do::Release, TRUE},
          {'B', Do::Wait, WAIT_OBJECT_0},
          {'A', Do::Wait, WAIT_TIMEOUT}}},
    };
    for (const auto& c : cases) {
        const HANDLE event = CreateEventW(nullptr, c.manualReset, c.initial, nullptr);
        ASSERT_NE(event, nullptr);
        runSteps(event, c.steps, SetEvent, c.label);
        CloseHandle(event);
    }
}

TEST(KernelObjectsThreadsTest, WaitAnyTakesTheLowestSignalledIndex) {
    // Manual-reset events keep their state through a wait, so each case below decides alone which
    // of them are signalled.
    const HANDLE events[] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                             CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    const HANDLE withMutex[] = {events[0], mutex};
    const struct {
        std::vector<int> signalled;
        DWORD expected;
    } cases[] = {
        {{}, WAIT_TIMEOUT},
        {{2}, WAIT_OBJECT_0 + 2},
        {{1, 2}, WAIT_OBJECT_0 + 1},
        {{0, 1, 2}, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        for (HANDLE event : events) {
            ResetEvent(event);
        }
        for (int index : c.signalled) {
            SetEvent(events[index]);
        }
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), c.expected) << c.signalled.size();
    }
    {
        // The actor takes the free mutex and is joined at the end of this scope without a release,
        // which leaves the mutex abandoned.
        Actor owner;
        owner.run([&] { return WaitForSingleObject(mutex, INFINITE); });
    }
    // The last case left this event signalled; at index 0 it would win over the mutex at index 1.
    ResetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, withMutex, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(mutex));

    // Created signalled, so the failure below comes from the closed handle and not from a wait
    // that merely had nothing to take.
    const HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    const HANDLE withClosed[] = {events[0], closed};
    EXPECT_EQ(WaitForMultipleObjects(2, withClosed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_FAILED) << "waiting for all is not served";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE handle : {events[0], events[1], events[2], mutex}) {
        CloseHandle(handle);
    }
}

TEST(KernelObjectsThreadsTest, WaitsTimeOutNoSoonerThanAskedAndWakeOnTheSignalOtherwise) {
    using Clock = std::chrono::steady_clock;
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, nullptr);
    const HANDLE both[] = {event, semaphore};
    for (const DWORD limit : {1u, 30u}) {
        const auto start = Clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, limit), WAIT_TIMEOUT);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limit));
    }
    // A waiter without a time-out wakes on the release, whenever it comes.
    kavro_test::Gate waiting;
    // Starts as a value the test does not expect, so the check below cannot pass unless the waiter
    // stored its result. It is read only after the join, so it needs no lock.
    DWORD woken = WAIT_FAILED;
    std::thread waiter([&] {
        waiting.open();
        woken = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    });
    // The gate opens just before the wait, so the release may come before or during it. Either
    // order works, because the semaphore keeps its count until someone takes it.
    ASSERT_TRUE(waiting.wait());
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    waiter.join();
    EXPECT_EQ(woken, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "the waiter took the one count";
    CloseHandle(event);
    CloseHandle(semaphore);
}

} // namespace
