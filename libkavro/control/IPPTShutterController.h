#pragma once

#include "foundation/Callbacks.h"
#include "foundation/SettingValue.h"
#include "queue/engine/Promise.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace libkavro {

class IPPTConnectionServiceImpl;
class Task;
class TaskImpl;

// True for the continuous drive modes of the shutter, 339 to 343.
bool isContinousDriveMode(SettingValue driveMode);

// The time the autofocus phase runs by. Empty functions take the steady clock and a sleep of the thread.
struct ShutterTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    // The pauses between two looks at the autofocus state (10 ms before any search, 30 ms while searching).
    std::function<void(std::chrono::milliseconds)> pause;
    // The longest wait for focus.
    std::chrono::milliseconds autoFocusTimeout{8000};
    // The longest wait for the camera's answer to an autofocus start or stop.
    std::chrono::milliseconds answerLimit{10000};
};

// The shutter of the vendor control service: photo presses and releases (single shot, continuous series, bulb),
// the video toggle, the autofocus phase before a photo, touch focus and the switch into touch autofocus.
//
// Guarantees:
// - One shutter operation at a time: an accepted photo press, every video press, a photo release and a focus point
//   hold the shutter lock from their acceptance until the last stage working for them ends. Press and release wait
//   for it; a focus point is refused while it is held.
// - Every operation answers its callback exactly once (nothing when the queue drops its task unfinished), and only
//   after its lock has been released: a caller may press or release again from inside the callback. Refusals
//   before anything is queued answer at once on the calling thread.
// - A photo press leaves the controller pressed until a release has run to its end, whatever the press's outcome;
//   the next photo press is refused meanwhile.
// - The autofocus phase runs on a thread of its own, one per attempt; it waits at most `autoFocusTimeout` for
//   focus and at most `answerLimit` for each autofocus start or stop. On USB, where no camera event reaches the
//   library, it keeps one read of the autofocus state queued while live view runs.
// - `stop` (the connection has gone) is final: a wait for the shutter lock ends and its operation answers
//   OPERATION_FAILED at once, as does every later one; a running phase ends at its next look or answer wait.
// - Every stage holds the controller's state, never the controller: the destructor waits for a running phase
//   (or, reached on that phase's own thread, lets it run out), and stages that end later touch nothing freed.
//
// Threads: any thread may call. The flags are atomics; the shutter lock is a flag with a condition variable, so that
// the thread that ends an operation may release it.
class IPPTShutterController {
public:
    using Callback = std::shared_ptr<ResultCallback>;
    using TaskHandle = std::shared_ptr<Task>;

    enum class ControlAutoFocusCommand : uint32_t {
        START = 0,
        STOP = 1
    };

    // Under continuous autofocus a phase captures after this long even while the camera still searches.
    static constexpr std::chrono::milliseconds ContinuousFocusLimit{1500};

    explicit IPPTShutterController(const std::shared_ptr<IPPTConnectionServiceImpl>& connection);
    ~IPPTShutterController();

    IPPTShutterController(const IPPTShutterController&) = delete;
    IPPTShutterController& operator=(const IPPTShutterController&) = delete;

    TaskHandle pressShutter(Callback callback);
    TaskHandle releaseShutter(Callback callback);
    // Touch focus at a point in camera coordinates.
    TaskHandle setFocusPoint(uint32_t x, uint32_t y, Callback callback);
    // Writes the focus mode, touch autofocus and autofocus mode that touch focus needs, those that differ only;
    // fails with a text when a write failed.
    std::shared_ptr<PromiseImpl<std::string>> ensureCameraInTouchMode(const std::shared_ptr<TaskImpl>& task);

    // Set before the first operation.
    void setTiming(ShutterTiming timing);
    // The connection has gone; does not wait for a running phase (it may be the caller).
    void stop();

private:
    struct Core;
    std::shared_ptr<Core> _core;
};

} // namespace libkavro
