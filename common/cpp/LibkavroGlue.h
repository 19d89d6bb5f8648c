#pragma once

#include "ConditionVariable.h"
#include "foundation/Callbacks.h"
#include "foundation/Logging.h"
#include "foundation/Result.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The application log every part of the program writes to. Never empty: until `setupLogger` has run it is a
// console logger on standard error (standard output may be the host link), and afterwards the logger "main".
extern std::shared_ptr<spdlog::logger> logger;

// The program's version, shown in the start banner.
extern const std::string pluginVersion;

// How much of the log file stays on the disk: the file rotates once it would pass `bytes` (to "<name>.1<ext>", as
// spdlog's rotating file sink names them), and `files` rotated files are kept beside it.
struct LogFileBound {
    std::size_t bytes = 5 * 1024 * 1024;
    std::size_t files = 3;
};

// Makes the logger "main" (a console sink on standard error, then a sink appending to `logFilePath`, rotating within
// `bound`), installs it as `logger` and spdlog's default at debug level, flushing on warnings and every second, and
// writes the start banner. A log file that cannot be opened, or a place that is no regular file (a FIFO, a folder:
// refused without waiting on it), leaves the console sink alone and is named in one error line. Call once at start,
// before other threads log.
void setupLogger(const std::string& logFilePath, LogFileBound bound = {});

// Routes the library's log lines into the application log: every line of the library (tag "libkavro"), whatever its
// level, at info as "LIBKAVRO: <text>"; a line of another tag (the USB transport and its bridge log through the
// library too) at its own level as "<tag>: <text>".
class Logger : public libkavro::LogClient {
public:
    void log(libkavro::LogLevel level, const std::string& tag, const std::string& message) override;
};

// How long the core waits for the library to answer one request before it gives up (3 minutes); tests shorten it.
std::chrono::milliseconds libkavroAnswerTimeout();
void setLibkavroAnswerTimeout(std::chrono::milliseconds timeout);

// Collects the progress of one connect. The connect reports on the thread that runs it; any thread may read.
class ProgressCallbackImpl : public libkavro::ProgressCallback {
public:
    void onUpdate(const libkavro::ProgressUpdate& update) override;
    // The final update; throws std::runtime_error "Progress Callback timeout" when none came within `timeout`.
    libkavro::ProgressUpdate blockUntilFinished(std::chrono::milliseconds timeout);

    // Every update received, in order.
    std::vector<libkavro::ProgressUpdate> updates() const;
    // The last final (SUCCESS or ERROR) update received.
    std::optional<libkavro::ProgressUpdate> finalUpdate() const;

private:
    mutable std::mutex _mutex; // guards `_updates` and `_finalUpdate`; a leaf lock
    std::condition_variable _finished;
    std::vector<libkavro::ProgressUpdate> _updates;
    std::optional<libkavro::ProgressUpdate> _finalUpdate;
};

// Waits for the one answer of one library request. Shared with the library, which may answer after the waiter gave
// up; such a late answer is stored and nobody reads it.
class LibkavroCallback : public libkavro::ResultCallback {
public:
    void onResult(const libkavro::Result& result) override;
    // True once the answer is there (at once after the first answer). False when none came within
    // `libkavroAnswerTimeout()`, with a warning.
    bool waitForCall();
    // A copy of the answer; UNKNOWN_ERROR without payload before it came.
    libkavro::Result getResult() const;

private:
    mutable std::mutex _mutex; // guards `_result`; a leaf lock
    libkavro::Result _result{libkavro::ResultCode::UNKNOWN_ERROR};
    ConditionVariable _called;
};
