#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Result.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace libkavro {

enum class ProgressUpdateStatus : int32_t {
    IN_PROGRESS = 0,
    SUCCESS = 1,
    ERROR = 2,
};

// Writes "SUCCESS", "ERROR", and "IN_PROGRESS" for 0 and any other number.
std::ostream& operator<<(std::ostream& out, ProgressUpdateStatus status);

// One report of a long operation; the final one carries a success or error status and the code.
struct ProgressUpdate {
    ProgressUpdateStatus status = ProgressUpdateStatus::IN_PROGRESS;
    std::optional<uint16_t> progress{}; // whole percent done
    std::optional<std::string> message{};
    std::optional<ResultCode> code{};

    friend bool operator==(const ProgressUpdate&, const ProgressUpdate&) = default;
};

// How the library calls application code: every callback, listener and observer it is given (a result, a
// progress update, an event, a frame, a camera state, a connection loss).
// - One door: each interface's virtual (`onResult`, `onUpdate`, `onEvent`, `onFrame`, `onCameraState`) is protected;
//   the library reaches it only through the interface's public non-virtual method (`result`, `update`, `event`,
//   `frame`, `state` and their helpers), which checks the rule below (`checkApplicationDelivery`). An application
//   overrides the virtual (publicly, if it likes) and may call the public methods itself. Those methods are defined
//   in the door's own file, queue/engine/ApplicationDoor.cpp, beside the completion threads the rule needs.
// - Thread: a library thread that no other library work waits for (never a task queue's worker, a transport's
//   receive thread or the keep-alive worker), or the calling thread for a refusal before anything started; never
//   while a library lock is held.
// - Waiting: a callback may start another operation and wait for its answer, which does not wait for the callback
//   to return. What it must not wait for is a thread that is itself waiting for the library to end (a disconnect,
//   a destructor).
// - Exit: a process that ends through `exit` (or by returning from `main`) waits up to
//   `CompletionRegistry::ExitBound` (2 s) for the callbacks still running, then ends without them; they run on until
//   the process is gone, among the program's static objects as `exit` leaves them. A callback that may wait for the
//   main thread should not touch those.

// Receives the one final `Result` of an asynchronous operation. Implemented by the library's user; the library
// answers through `result` (or `success`, `failure`), which runs `onResult` on the calling thread, as the rule above
// says.
class ResultCallback {
public:
    virtual ~ResultCallback() = default;

    void success();
    void result(const Result& result);
    void result(const ResultCode& code);
    void failure(ResultCode code, const std::optional<std::string>& message);

protected:
    virtual void onResult(const Result& result) = 0;
};

// Receives the progress of a long operation (connecting, firmware upload) and its final success
// or error. Implemented by the library's user; the helpers run `onUpdate` on the calling thread.
//
// A percentage is reported only when its whole number differs from the one last reported; since
// both start at 0, a first 0 % is never reported. The helpers take no lock: one operation reports
// through one callback at a time.
class ProgressCallback {
public:
    virtual ~ProgressCallback() = default;

    // Passes `update` on as it is (a wrapper's or an ordered line's delivery).
    void update(const ProgressUpdate& update);
    void progress(uint16_t percent);
    // The percentage of `done` in `total`, saturated at 65535; a total of 0 is logged and ignored.
    void progress(uint64_t done, uint64_t total);
    void succeed(ResultCode code);
    void succeed(uint16_t percent);
    // The failure helpers report the percentage last given to `progress`, 0 when none was.
    void fail(ResultCode code, const std::string& message);
    void fail(ResultCode code);
    void fail(const std::string& message);

protected:
    virtual void onUpdate(const ProgressUpdate& update) = 0;

private:
    uint16_t _lastProgress = 0;         // the percentage most recently given to `progress`
    uint16_t _lastReportedProgress = 0; // the percentage most recently passed on by `progress`
};

// Receives the camera state (capture mode, recording, self-timer, messages). Implemented by the library's user and
// given to `ControlService::observeCameraState`; the library delivers through `state`, as the rule above says.
class CameraStateCallback {
public:
    virtual ~CameraStateCallback() = default;

    void state(const CameraState& state);

protected:
    virtual void onCameraState(const CameraState& state) = 0;
};

} // namespace libkavro
