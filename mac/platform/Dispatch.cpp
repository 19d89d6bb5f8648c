/*
 * Maps the dispatch calls onto two executors: the main queue is the main run loop, and the global
 * queue is one shared worker pool whatever priority is asked for. Queue handles are pointers to
 * two static objects that only tell which executor to use. Times are nanoseconds on the run loop's
 * clock, so a value from dispatch_time can be handed to dispatch_after.
 */
#include "platform/Dispatch.h"

#include "platform/GlobalQueue.h"
#include "platform/RunLoop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

struct dispatch_queue_s {
    bool isMain;
};

namespace {

dispatch_queue_s gMainQueue{true};
dispatch_queue_s gGlobalQueue{false};

NSRunLoop::Clock::time_point timePoint(dispatch_time_t when) {
    return NSRunLoop::Clock::time_point(std::chrono::nanoseconds(when));
}

} // namespace

dispatch_queue_t dispatch_get_main_queue() { return &gMainQueue; }

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) { return &gGlobalQueue; }

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) {
        return when;
    }
    const auto base =
        when == DISPATCH_TIME_NOW
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(NSRunLoop::Clock::now().time_since_epoch()).count()
            : static_cast<std::int64_t>(when);
    // Computed signed, so a negative delta can fall below zero: 1000 with a delta of -5000 gives
    // -4000, which becomes 1, a moment long past. Cast directly, it would wrap to a time far in
    // the future.
    const auto result = base + delta;
    return result <= 0 ? 1 : static_cast<dispatch_time_t>(result);
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    if (queue->isMain) {
        NSRunLoop::mainRunLoop().performBlock(std::move(block));
    } else {
        GlobalQueue::defaultQueue().async(std::move(block));
    }
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    // A block due at no time is dropped without ever running.
    if (when == DISPATCH_TIME_FOREVER) {
        return;
    }
    const auto due = when == DISPATCH_TIME_NOW ? NSRunLoop::Clock::now() : timePoint(when);
    if (queue->isMain) {
        NSRunLoop::mainRunLoop().performAt(due, std::move(block));
    } else {
        GlobalQueue::defaultQueue().async([due, block = std::move(block)] {
            // A timer: nothing can make it due earlier. It holds a worker meanwhile; the shell submits none.
            std::this_thread::sleep_until(due);
            block();
        });
    }
}

void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block) {
    if (!queue->isMain) {
        // Runs on the calling thread, so it needs no free worker and an exception reaches the
        // caller directly.
        block();
        return;
    }
    auto& loop = NSRunLoop::mainRunLoop();
    // The loop would be waiting for a block that only it can run.
    if (loop.isCurrent()) {
        throw std::logic_error("dispatch_sync to the main queue from the main run loop");
    }
    std::mutex mutex; // guards `finished` and `failure`
    std::condition_variable finishedChanged;
    bool finished = false;
    std::exception_ptr failure;
    // Capturing by reference holds because the caller stays in this function until `finished` is
    // set. The main run loop has to be running, or the wait does not end.
    loop.performBlock([&] {
        std::exception_ptr thrown;
        try {
            block();
        } catch (...) {
            thrown = std::current_exception(); // handed to the caller, whose frame holds `block`
        }
        std::lock_guard lock(mutex);
        failure = thrown;
        finished = true;
        // Notified with the lock held: the caller cannot leave the wait and destroy the condition
        // variable until this block lets go of the mutex.
        finishedChanged.notify_all();
    });
    std::unique_lock lock(mutex);
    finishedChanged.wait(lock, [&] { return finished; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}
