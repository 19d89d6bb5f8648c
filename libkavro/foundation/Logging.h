#pragma once

#include "foundation/Enums.h"

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

namespace libkavro {

// The tag of every line the library logs.
inline const std::string DefaultLogTag{"libkavro"};

// The process-wide sink of library log lines, implemented by the library's user.
//
// The library calls `log` under its one log lock, so calls never overlap. A client must not
// throw, log through the library, install a client or destroy the library object from `log`.
//
// Thread: unlike the callbacks (`Callbacks.h`), `log` is not reached through the door: it runs on the thread that
// logs (any library thread, the task queue's worker included), possibly inside library locks, so that the lines
// keep their order and cost no thread. It must therefore call nothing of the library and wait for nothing.
class LogClient {
public:
    virtual ~LogClient() = default;
    virtual void log(LogLevel level, const std::string& tag, const std::string& message) = 0;
};

// Installs `client` as the process-wide sink, or removes the sink when `client` is empty. Only a
// weak reference is kept: the caller keeps the client alive, and a client nobody holds any longer
// stops receiving lines. Waits for a running `log` call to end.
void setLogClient(std::shared_ptr<LogClient> client);

// Hands one line to the installed sink; dropped when none is installed or it is gone. An
// exception thrown by the sink reaches the caller, with the log lock released.
void logMessage(LogLevel level, const std::string& message, const std::string& tag);

// Builds one log line with the stream operators and hands it to `logMessage` when it ends:
//     LogStream::warn(DefaultLogTag) << "QHandler: dropping task " << id;
// The text is always sent (the sink filters by level). The destructor never throws: a line whose
// sink fails is lost rather than ending the process.
class LogStream : public std::stringstream {
public:
    static LogStream trace(const std::string& tag);
    static LogStream debug(const std::string& tag);
    static LogStream info(const std::string& tag);
    static LogStream warn(const std::string& tag);
    static LogStream error(const std::string& tag);

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream() override;

private:
    LogStream(LogLevel level, const std::string& tag);

    LogLevel _level;
    std::string _tag;
};

// The library's console sink: writes each line whole to standard output as
//     [thread][2023-04-05T06:07:08Z][Info][QHandler::run()] message
// with the time in UTC. Lines below the threshold are dropped. Safe to call from any thread, also
// directly (not through `logMessage`).
class DefaultLogger : public LogClient {
public:
    explicit DefaultLogger(LogLevel threshold = LogLevel::TRACE) : _logLevel(threshold) {}

    void log(LogLevel level, const std::string& tag, const std::string& message) override;
    virtual void setLogLevel(LogLevel threshold);
    virtual void logInfo(const std::string& message, const std::string& tag);
    virtual void logDebug(const std::string& message, const std::string& tag);
    virtual void logError(const std::string& message, const std::string& tag);

    static const std::unordered_map<LogLevel, std::string> logLevelToString;
    static const std::string defaultTag;

private:
    std::atomic<LogLevel> _logLevel;
};

} // namespace libkavro
