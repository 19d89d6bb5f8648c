#pragma once

#include <cstdint>
#include <functional>

// The dispatch calls the shell makes, over our run loop and global queue:
// - the main queue is the main run loop (NSRunLoop::mainRunLoop()): its blocks run in order on
//   the thread that runs that loop;
// - a global queue runs its blocks on the bounded pool of GlobalQueue::defaultQueue(), in the order
//   submitted, whatever the priority asked for.
// Times are nanoseconds on the steady clock.

using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t(0);
inline constexpr std::int64_t NSEC_PER_SEC = 1000000000;
inline constexpr std::int64_t NSEC_PER_MSEC = 1000000;
inline constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

dispatch_queue_t dispatch_get_main_queue();
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);

// `when` moved by `delta` nanoseconds; DISPATCH_TIME_NOW stands for the present.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs `block` on `queue` once `when` has come.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// Runs `block` on `queue` and returns when it has finished. On the main queue from the thread that
// runs the main loop, where the platform would deadlock, it throws std::logic_error instead.
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block);
