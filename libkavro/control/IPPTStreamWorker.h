#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace libkavro {

// The time the live view runs by: the clock of the stream wait, the frame window and the recording timer, and the
// pauses of the stream worker and of the stream wait. Empty members take the steady clock and a wait on the
// service's own condition, which a stop ends at once.
struct LiveViewTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
    // Called when the stream worker goes to wait, without pause, for the camera to stream again.
    std::function<void()> workerParked;
};

// What one run of the stream worker shares with its thread and its frame requests, so that the thread waits and
// takes the answered frames without holding the service. Thread-safety: every member function may be called from
// any thread; `_nextRequest` is the worker's alone.
class IPPTStreamRun {
public:
    explicit IPPTStreamRun(LiveViewTiming timing) : _timing(std::move(timing)) {}
    // Ends the run: its thread leaves at its next look, and no frame of it is delivered.
    void stop();
    bool stopped() const;
    // Ends a park: live view runs again.
    void wake();
    // The answer of the frame request in flight: its data (copied into a buffer kept from an earlier frame, so that
    // a steady stream touches no fresh pages), or null when it failed.
    void offer(const std::vector<uint8_t>* frame);
    std::optional<std::optional<std::vector<uint8_t>>> take();
    // A taken frame's buffer, kept for the next frame.
    void giveBack(std::vector<uint8_t> buffer);
    bool frameWaiting() const;
    // True when the next frame request is due, which then is due again a `period` later; always true with an
    // injected pause, which paces the passes itself.
    bool requestDue(std::chrono::milliseconds period);
    // Waits until the next request is due (the injected pause: `period`), a frame arrives or the run stops; false
    // once stopped.
    bool pause(std::chrono::milliseconds period);
    // Waits, without a pass, until woken or stopped; false once stopped.
    bool park();
    // Whether a frame request's failure is news: true for the first of a run of failures, false for the rest; a
    // frame ends the run. The worker's alone.
    bool failureIsNews(bool failed) { return !std::exchange(_failing, failed) && failed; }

private:
    const LiveViewTiming _timing;
    std::chrono::steady_clock::time_point _nextRequest{};
    bool _failing = false;       // the worker's alone
    mutable LibraryMutex _mutex; // guards the members below; a leaf lock
    LibraryCondition _changed;
    bool _stopped = false;
    bool _woken = false;
    std::optional<std::optional<std::vector<uint8_t>>> _frame;
    std::vector<uint8_t> _spare;
};

// The start and stop of the live-view stream worker: one run and its thread at a time, the count of disables that
// lets the last live-view request win, and `close`, after which nothing starts.
//
// Guarantees: when `stop` returns the run's thread has ended, unless `stop` runs on that thread (its body let go of
// the service there, or the listener stopped it): then the thread is let go and leaves after its pass. A start after
// `close`, or after a disable counted later than the start's `disables`, starts nothing.
//
// Ownership: owned by the control service; the thread's body is the service's and holds it weakly. The timing is the
// service's, held by reference and copied into each run.
//
// Threads: any thread may call. `_mutex` is taken before the frame lock and a run's lock, never while a thread is
// joined.
class IPPTStreamWorker {
public:
    using Body = std::function<void(const std::shared_ptr<IPPTStreamRun>&)>;

    explicit IPPTStreamWorker(const LiveViewTiming& timing) : _timing(timing) {}

    // Starts a run whose thread runs `body`, unless one runs; false after `close`, or when a disable was counted
    // after `disables` (none: whatever was counted).
    bool start(std::optional<uint64_t> disables, const Body& body);
    // Ends the run, if any.
    void stop();
    // Final: nothing starts after it. Does not stop a run.
    void close();
    bool closed();
    // A disable was asked: an enable that counted fewer starts nothing.
    void countDisable();
    uint64_t disablesAsked();
    bool running() const { return _state == 0; }
    // Ends the run's park.
    void wake();

private:
    const LiveViewTiming& _timing;
    // 0 running, 1 stopped; changed under `_mutex`.
    std::atomic<uint32_t> _state{1};
    // Serialises starting and stopping: guards the members below.
    LibraryMutex _mutex;
    bool _closed = false;   // nothing starts again
    uint64_t _disables = 0; // disables asked, so that an enable overtaken by one starts nothing
    std::shared_ptr<IPPTStreamRun> _run;
    OwnedThread _thread;
};

} // namespace libkavro
