#pragma once

#include "support/HexBytes.h"
#include "support/Shell.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro_test {

// The independent host-frame codec (Python's struct) beside the shared fixtures.
inline std::string hostFramesScript() {
    const char* data = std::getenv("KAVRO_TEST_DATA");
    if (data == nullptr) {
        throw std::runtime_error("KAVRO_TEST_DATA is not set");
    }
    return std::string(data) + "/../support/hostframes.py";
}

// For each JSON list, the bytes of the frames it describes (see hostframes.py); one run of Python.
inline std::vector<std::vector<std::byte>> pythonFrameSets(const std::vector<std::string>& jsons) {
    std::string command = python() + " " + shellQuoted(hostFramesScript()) + " encode";
    for (const auto& json : jsons) {
        command.append(" ").append(shellQuoted(json));
    }
    std::vector<std::vector<std::byte>> sets;
    std::string output = commandOutput(command);
    for (std::size_t at = 0; at < output.size();) {
        const auto end = output.find('\n', at);
        sets.push_back(bytesFromHex(output.substr(at, end - at)));
        at = end == std::string::npos ? output.size() : end + 1;
    }
    if (sets.size() != jsons.size()) {
        throw std::runtime_error("hostframes.py encoded " + std::to_string(sets.size()) + " sets");
    }
    return sets;
}

// The bytes of the frames `json` describes.
inline std::vector<std::byte> pythonFrames(const std::string& json) { return pythonFrameSets({json}).front(); }

// Makes the application logger "main" for the life of the object, keeping its lines in memory.
class ScopedMainLog {
public:
    ScopedMainLog() {
        spdlog::drop("main");
        _logger->set_level(spdlog::level::debug);
        _logger->set_pattern("%l %v");
        spdlog::register_logger(_logger);
    }
    ~ScopedMainLog() { spdlog::drop("main"); }
    ScopedMainLog(const ScopedMainLog&) = delete;
    ScopedMainLog& operator=(const ScopedMainLog&) = delete;

    // "level text" per line, oldest first.
    std::vector<std::string> lines() const {
        auto lines = _sink->last_formatted();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : lines()) {
            n += l == line;
        }
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("main", _sink);
};

} // namespace kavro_test
