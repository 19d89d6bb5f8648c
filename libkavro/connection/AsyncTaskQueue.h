#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace libkavro {

// The library's listener-callback queue: one worker thread that runs the callables given to `enqueue`.
//
// Guarantees:
// - Callables run one at a time, on the worker, in the order `enqueue` accepted them (across all threads).
// - What one callable wrote is visible to the next (they hand over through the queue's mutex).
// - A callable that throws does not disturb the queue: its exception goes into the future `enqueue` returned.
// - Destruction drops every callable not yet started (their futures report a broken promise), lets a running
//   one complete and, called from any other thread, returns only after the worker has ended. Released on its
//   own worker (a callable held the last reference), it does not wait for itself: the worker leaves as soon as
//   that callable returns.
//
// Threads: `enqueue` may be called from any thread, the worker included, and blocks only on the mutex.
class AsyncTaskQueue {
public:
    AsyncTaskQueue();
    ~AsyncTaskQueue();

    AsyncTaskQueue(const AsyncTaskQueue&) = delete;
    AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

    template <typename F, typename... Args>
    auto enqueue(F&& callable, Args&&... arguments) -> std::future<std::invoke_result_t<F, Args...>> {
        using R = std::invoke_result_t<F, Args...>;
        // The callable lives only in the queued task, so a dropped task releases what it holds at once.
        using Bound = decltype(std::bind(std::declval<F>(), std::declval<Args>()...));
        struct Job {
            std::promise<R> promise;
            Bound bound;
        };
        auto job = std::make_shared<Job>(
            Job{std::promise<R>(), std::bind(std::forward<F>(callable), std::forward<Args>(arguments)...)});
        std::future<R> future = job->promise.get_future();
        _push([job] {
            try {
                if constexpr (std::is_void_v<R>) {
                    job->bound();
                    job->promise.set_value();
                } else {
                    job->promise.set_value(job->bound());
                }
            } catch (...) {
                job->promise.set_exception(std::current_exception());
            }
        });
        return future;
    }

private:
    // What the worker shares with the queue object, so that a worker left running after the object is gone
    // (released on the worker) touches only memory it co-owns.
    struct Shared {
        LibraryMutex mutex; // guards `tasks`; a leaf lock, never held while a task runs
        LibraryCondition wake;
        std::deque<std::function<void()>> tasks;
        std::atomic<bool> running{true};
    };

    void _push(std::function<void()> task);
    static void _work(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    OwnedThread _worker;
};

} // namespace libkavro
