#include "LineProgram.h"

#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace tether_host {

LineProgram::LineProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::pair<std::string, std::optional<std::string>>> settings(environment.begin(), environment.end());
    const SpawnedChild child = spawnWithPipes(program, arguments, settings);
    _pid = child.pid;
    _input = child.input;
    _output = child.output;
    _error = child.error;
    _outputReader = std::thread([this] { _readOutput(); });
    _errorReader = std::thread([this] { _readError(); });
    _reaper = std::thread([this] { _reap(); });
}

LineProgram::~LineProgram() {
    if (_input >= 0) {
        ::close(_input);
    }
    {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, kQuitWait, [this] { return _status.has_value(); })) {
            ::kill(_pid, SIGKILL);
        }
    }
    _reaper.join();
    _outputReader.join();
    _errorReader.join();
    ::close(_output);
    ::close(_error);
}

bool LineProgram::sendLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(_input, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> LineProgram::expectLine(const std::string& prefix, Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    std::size_t looked = 0;
    auto find = [&]() -> std::optional<std::string> {
        for (; looked < _lines.size(); ++looked) {
            if (!_taken[looked] && _lines[looked].starts_with(prefix)) {
                _taken[looked] = true;
                return _lines[looked];
            }
        }
        return std::nullopt;
    };
    for (;;) {
        if (auto line = find()) {
            return line;
        }
        if (_outputEnded) {
            return std::nullopt;
        }
        if (_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return find();
        }
    }
}

std::vector<std::string> LineProgram::lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

std::string LineProgram::standardError() const {
    std::lock_guard lock(_mutex);
    return _stderr;
}

std::optional<int> LineProgram::waitForExit(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    _changed.wait_until(lock, deadline, [this] { return _status.has_value(); });
    return _status;
}

void LineProgram::_readOutput() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(_output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard lock(_mutex);
        if (n <= 0) {
            if (!_partial.empty()) {
                _lines.push_back(std::move(_partial));
                _taken.push_back(false);
            }
            _outputEnded = true;
            _changed.notify_all();
            return;
        }
        _partial.append(buffer, static_cast<std::size_t>(n));
        for (auto end = _partial.find('\n'); end != std::string::npos; end = _partial.find('\n')) {
            _lines.push_back(_partial.substr(0, end));
            _taken.push_back(false);
            _partial.erase(0, end + 1);
        }
        _changed.notify_all();
    }
}

void LineProgram::_readError() {
    readUntilEnd(_error, [this](const char* bytes, std::size_t count) {
        std::lock_guard lock(_mutex);
        _stderr.append(bytes, count);
    });
}

void LineProgram::_reap() {
    const int status = waitForExitStatus(_pid);
    std::lock_guard lock(_mutex);
    _status = status;
    _changed.notify_all();
}

} // namespace tether_host
