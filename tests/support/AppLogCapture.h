#pragma once

#include "LibkavroGlue.h"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// Records the application log from its making on. The recording logger replaces the application log once, at the
// first capture of the process (before the test starts any thread), and stays: threads the library leaves behind may
// still log after a test, so the logger is never swapped back under them.
class AppLogCapture {
public:
    AppLogCapture() : _start(_sink()->size()) {
        if (logger != _logger()) logger = _logger();
    }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    // Each line since the capture began, as "<level>: <text>", in order.
    std::vector<std::string> lines() const { return _sink()->linesFrom(_start); }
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
        size_t size() const {
            std::lock_guard lock(_mutex);
            return _lines.size();
        }
        std::vector<std::string> linesFrom(size_t start) const {
            std::lock_guard lock(_mutex);
            return {_lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, _lines.size())), _lines.end()};
        }

    private:
        mutable std::mutex _mutex; // guards `_lines`; a leaf lock
        std::vector<std::string> _lines;
    };

    static const std::shared_ptr<Sink>& _sink() {
        static const auto sink = std::make_shared<Sink>();
        return sink;
    }
    static const std::shared_ptr<spdlog::logger>& _logger() {
        static const auto recording = [] {
            auto made = std::make_shared<spdlog::logger>("capture", _sink());
            made->set_level(spdlog::level::trace);
            return made;
        }();
        return recording;
    }

    size_t _start;
};

} // namespace kavro_test
