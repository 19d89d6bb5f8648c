#include "foundation/Logging.h"
#include "foundation/LibraryMutex.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/std.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

namespace libkavro {

namespace {

struct LogState {
    // Guards `client` and serialises every `LogClient::log` call made through the library; held
    // during that call (so a client must not log through the library), never while a client dies.
    LibraryMutex logClientMtx;
    std::weak_ptr<LogClient> client;
};

// Created on first use and never destroyed, so that lines logged from static destructors find it.
LogState& logState() {
    static LogState* const state = new LogState();
    return *state;
}

// A tag made from a qualified function signature keeps only "Class::function()".
std::string shortenTag(const std::string& tag) {
    std::string shortTag = tag;
    if (shortTag.size() < 10 || shortTag.find("libkavro::") == std::string::npos) {
        return shortTag;
    }
    if (auto paren = shortTag.find('('); paren != std::string::npos) {
        shortTag.erase(paren);
        shortTag += "()";
    }
    auto lastColon = shortTag.rfind(':');
    if (lastColon != std::string::npos && lastColon >= 2) {
        if (auto cut = shortTag.rfind(':', lastColon - 2); cut != std::string::npos) {
            shortTag.erase(0, cut + 1);
        }
    }
    return shortTag;
}

} // namespace

void setLogClient(std::shared_ptr<LogClient> client) {
    std::lock_guard lock(logState().logClientMtx);
    logState().client = client;
}

void logMessage(LogLevel level, const std::string& message, const std::string& tag) {
    // Declared before the lock so that the last strong reference, and with it possibly the
    // client, goes only after the lock is released: a client's destructor may log.
    std::shared_ptr<LogClient> client;
    std::lock_guard lock(logState().logClientMtx);
    client = logState().client.lock();
    if (client) {
        client->log(level, tag, message);
    }
}

LogStream::LogStream(LogLevel level, const std::string& tag) : _level(level), _tag(tag) {}

LogStream::~LogStream() {
    try {
        logMessage(_level, str(), _tag);
    } catch (...) {
        // Nowhere left to report it; the line is lost.
    }
}

LogStream LogStream::trace(const std::string& tag) { return LogStream(LogLevel::TRACE, tag); }
LogStream LogStream::debug(const std::string& tag) { return LogStream(LogLevel::DEBUG, tag); }
LogStream LogStream::info(const std::string& tag) { return LogStream(LogLevel::INFO, tag); }
LogStream LogStream::warn(const std::string& tag) { return LogStream(LogLevel::WARN, tag); }
LogStream LogStream::error(const std::string& tag) { return LogStream(LogLevel::ERROR, tag); }

const std::unordered_map<LogLevel, std::string> DefaultLogger::logLevelToString{
    {LogLevel::TRACE, "Trace"}, {LogLevel::DEBUG, "Debug"}, {LogLevel::INFO, "Info"},
    {LogLevel::WARN, "Warn"},   {LogLevel::ERROR, "Error"}, {LogLevel::FATAL, "Fatal"},
};

const std::string DefaultLogger::defaultTag{"libkavro"};

void DefaultLogger::log(LogLevel level, const std::string& tag, const std::string& message) {
    if (_logLevel.load() > level) {
        return;
    }
    auto levelName = logLevelToString.find(level);
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    auto line =
        fmt::format("[{}][{:%FT%TZ}][{}][{}] {}\n", std::this_thread::get_id(), fmt::gmtime(now),
                    levelName != logLevelToString.end() ? levelName->second : "[not found]", shortenTag(tag), message);

    // Keeps lines whole on standard output when several threads call the logger directly.
    static LibraryMutex io_mutex;
    std::lock_guard lock(io_mutex);
    std::cout << line << std::flush;
}

void DefaultLogger::setLogLevel(LogLevel threshold) { _logLevel.store(threshold); }

void DefaultLogger::logInfo(const std::string& message, const std::string& tag) { log(LogLevel::INFO, tag, message); }

void DefaultLogger::logDebug(const std::string& message, const std::string& tag) { log(LogLevel::DEBUG, tag, message); }

void DefaultLogger::logError(const std::string& message, const std::string& tag) { log(LogLevel::ERROR, tag, message); }

} // namespace libkavro
