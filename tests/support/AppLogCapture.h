#pragma once

#include "LibkavroGlue.h"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// Puts a recording logger in place of the application log for the life of the object. Make it before, and let it go
// after, every thread that logs.
class AppLogCapture {
public:
    AppLogCapture() : _previous(logger) {
        logger = std::make_shared<spdlog::logger>("capture", _sink);
        logger->set_level(spdlog::level::trace);
    }
    ~AppLogCapture() { logger = _previous; }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    // Each line as "<level>: <text>", in order.
    std::vector<std::string> lines() const { return _sink->lines(); }
    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    class Sink final : public spdlog::sinks::sink {
    public:
        void log(const spdlog::details::log_msg& message) override {
            std::lock_guard lock(_mutex);
            _lines.push_back(std::string(spdlog::level::to_string_view(message.level).data()) + ": " +
                             std::string(message.payload.data(), message.payload.size()));
        }
        void flush() override {}
        void set_pattern(const std::string&) override {}
        void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
        std::vector<std::string> lines() const {
            std::lock_guard lock(_mutex);
            return _lines;
        }

    private:
        mutable std::mutex _mutex; // guards `_lines`; a leaf lock
        std::vector<std::string> _lines;
    };

    std::shared_ptr<Sink> _sink = std::make_shared<Sink>();
    std::shared_ptr<spdlog::logger> _previous;
};

} // namespace kavro_test
