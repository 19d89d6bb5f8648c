#pragma once

#include "foundation/Logging.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

struct LogLine {
    libkavro::LogLevel level;
    std::string tag;
    std::string message;

    friend bool operator==(const LogLine&, const LogLine&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
        return out << line.level << " [" << line.tag << "] " << line.message;
    }
};

// The line the library logs for a warning.
inline LogLine warning(const std::string& message) { return {libkavro::LogLevel::WARN, "libkavro", message}; }

// True when `messages` hold `text` whole.
inline bool logged(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// A log client that keeps every line it receives.
class RecordingLogClient : public libkavro::LogClient {
public:
    void log(libkavro::LogLevel level, const std::string& tag, const std::string& message) override {
        {
            std::lock_guard lock(_mutex);
            _lines.push_back({level, tag, message});
        }
        _logged.notify_all();
    }

    // True when a line with this text arrived within `limit` (and is still kept).
    bool waitFor(const std::string& message, std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _logged.wait_for(lock, limit, [&] {
            return std::any_of(_lines.begin(), _lines.end(),
                               [&](const LogLine& line) { return line.message == message; });
        });
    }

    // True when a line that starts with `prefix` arrived within `limit` (and is still kept).
    bool waitForStart(const std::string& prefix, std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _logged.wait_for(lock, limit, [&] {
            return std::any_of(_lines.begin(), _lines.end(),
                               [&](const LogLine& line) { return line.message.starts_with(prefix); });
        });
    }

    std::vector<LogLine> takeLines() {
        std::lock_guard lock(_mutex);
        return std::exchange(_lines, {});
    }

private:
    std::mutex _mutex; // guards `_lines`; a leaf lock
    std::condition_variable _logged;
    std::vector<LogLine> _lines;
};

// Installs a recording client for the life of the object and removes it afterwards.
class ScopedLogCapture {
public:
    ScopedLogCapture() { libkavro::setLogClient(_client); }
    ~ScopedLogCapture() { libkavro::setLogClient(nullptr); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogLine> takeLines() { return _client->takeLines(); }
    // The texts of the lines taken, without level and tag.
    std::vector<std::string> takeMessages() {
        std::vector<std::string> messages;
        for (auto& line : takeLines()) messages.push_back(std::move(line.message));
        return messages;
    }
    bool waitFor(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return _client->waitFor(message, limit);
    }
    bool waitForStart(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return _client->waitForStart(prefix, limit);
    }

private:
    std::shared_ptr<RecordingLogClient> _client = std::make_shared<RecordingLogClient>();
};

// Redirects standard output into a string for the life of the object.
class ScopedStdoutCapture {
public:
    ScopedStdoutCapture() : _previous(std::cout.rdbuf(_captured.rdbuf())) {}
    ~ScopedStdoutCapture() { std::cout.rdbuf(_previous); }
    ScopedStdoutCapture(const ScopedStdoutCapture&) = delete;
    ScopedStdoutCapture& operator=(const ScopedStdoutCapture&) = delete;

    std::string text() const { return _captured.str(); }

private:
    std::ostringstream _captured;
    std::streambuf* _previous;
};

} // namespace kavro_test
