#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"
#include "queue/engine/PostponeNeededException.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace libkavro {

class QueueServiceImpl;

// The wait of a live-view enable for the camera's stream: the enable's task, parked when the camera does not stream
// yet, and the thread that ends it after `Limit` from its first park or, on USB where no camera event reaches the
// library, resumes it every `PollInterval`.
//
// Guarantees:
// - At most one enable is parked; a later park takes its place. Whoever takes the parked task (`take`) resumes or
//   removes it; the thread removes one that ran out of time (marking its `Enable::timedOut`) or that its caller
//   cancelled (already marked: it finishes CANCELLED).
// - After `close` nothing parks: a park then drops its handle, and the task finishes CANCELLED.
//
// Ownership: owned by the control service, which closes it when it stops; the thread never holds the service and is
// joined by `close`. The clock and the timing are the service's, held by reference. The queue is held weakly.
//
// Threads: any thread may call. Lock order: `_wakeMutex`, then `_pendingMutex`; no lock is held while the queue is
// called, and the thread is joined outside both.
class IPPTStreamWait {
public:
    static constexpr std::chrono::milliseconds Limit{5000};
    static constexpr std::chrono::milliseconds PollInterval{250};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // One enable's wait: its first park, whether it ran out, and whether its caller cancelled it.
    struct Enable {
        std::optional<std::chrono::steady_clock::time_point> firstPark; // guarded by `_pendingMutex`
        std::atomic<bool> timedOut{false};
        std::atomic<bool> cancelled{false};
    };

    // `clock` and `pause` are read when used (empty: the steady clock, and a wait on the condition).
    IPPTStreamWait(std::weak_ptr<QueueServiceImpl> queue, bool usb, const Clock& clock, const Pause& pause);
    ~IPPTStreamWait();

    // Parks `handle`, the task of `enable`, and starts the thread unless it runs.
    void park(PostponedQTask handle, const std::shared_ptr<Enable>& enable);
    // Takes the parked task out of its slot, for whoever resumes or removes it.
    std::optional<PostponedQTask> take();
    void resume(const PostponedQTask& handle);
    // `enable` has finished: it no longer waits.
    void finished(const std::shared_ptr<Enable>& enable);
    // Wakes the thread's waits, so that it looks again (a cancel, a close).
    void wake();
    // Final: nothing parks after it; joins the thread.
    void close();

private:
    std::chrono::steady_clock::time_point _now() const;
    void _pause(std::chrono::milliseconds period, const std::function<bool()>& done);
    void _loop();

    const std::weak_ptr<QueueServiceImpl> _queueService;
    const bool _usb;
    const Clock& _clock;
    const Pause& _injectedPause;

    // Guards the members below; taken after `_wakeMutex`.
    LibraryMutex _pendingMutex;
    std::optional<PostponedQTask> _pendingStreamTask;
    std::shared_ptr<Enable> _pendingWait;
    bool _closing = false;
    OwnedThread _streamWaitThread;

    // The pauses' condition: notified when a task parks, a cancel or live view wakes it, or the wait closes. Taken
    // before `_pendingMutex`.
    LibraryMutex _wakeMutex;
    LibraryCondition _wake;
};

} // namespace libkavro
