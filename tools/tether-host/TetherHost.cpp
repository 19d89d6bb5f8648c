#include "TetherHost.h"

#include "ElementText.h"
#include "HostMessage.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tether_host {
namespace {

// Both ends of a pipe, closed on exec.
std::pair<int, int> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

std::int32_t int32At(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string HostFrame::line() const {
    return std::to_string(id) + " " + (name ? elementText(*name) : "?") + " " + (data ? elementText(*data) : "?");
}

TetherHost::TetherHost(Options options) {
    std::signal(SIGPIPE, SIG_IGN); // a program that has gone shows up as a failed send
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{options.program};
    argText.insert(argText.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const auto [inRead, inWrite] = makePipe();
    const auto [outRead, outWrite] = makePipe();
    const auto [errRead, errWrite] = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO);
    const int failed = ::posix_spawn(&_pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inRead);
    ::close(outWrite);
    ::close(errWrite);
    if (failed != 0) {
        ::close(inWrite);
        ::close(outRead);
        ::close(errRead);
        throw std::runtime_error("cannot start " + options.program + ": " + std::strerror(failed));
    }
    _input = inWrite;
    _output = outRead;
    _error = errRead;
    _outputReader = std::thread([this] { _readOutput(); });
    _errorReader = std::thread([this] { _readError(); });
    _reaper = std::thread([this] { _reap(); });
}

TetherHost::~TetherHost() {
    closeInput();
    {
        std::lock_guard lock(_mutex);
        if (!_status) {
            ::kill(_pid, SIGKILL);
        }
    }
    _reaper.join();
    _outputReader.join();
    _errorReader.join();
    ::close(_output);
    ::close(_error);
}

bool TetherHost::send(std::int32_t id, const std::string& name, const DoDozOR* data) {
    std::vector<std::byte> frame(4);
    HostMessage::write(frame, id, DoDozORString(name), data);
    const auto length = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<std::byte>(length >> (8 * i));
    }
    return sendRaw(frame);
}

bool TetherHost::sendRaw(const std::vector<std::byte>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(_input, bytes.data() + written, bytes.size() - written);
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

void TetherHost::closeInput() {
    if (_input >= 0) {
        ::close(_input);
        _input = -1;
    }
}

void TetherHost::_readOutput() {
    std::vector<std::byte> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(_output, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard lock(_mutex);
        if (n <= 0) {
            if (_cutUpTo != _raw.size() && _outputFault.empty()) {
                _outputFault = std::to_string(_raw.size() - _cutUpTo) + " bytes of an unfinished frame at the end";
            }
            _outputEnded = true;
            _changed.notify_all();
            return;
        }
        _raw.insert(_raw.end(), buffer.begin(), buffer.begin() + n);
        while (_outputFault.empty() && _raw.size() - _cutUpTo >= 4) {
            const std::int32_t length = int32At(_raw.data() + _cutUpTo);
            if (length < 4) {
                _outputFault = "frame length " + std::to_string(length) + " at offset " + std::to_string(_cutUpTo);
                break;
            }
            if (_raw.size() - _cutUpTo - 4 < static_cast<std::size_t>(length)) {
                break;
            }
            HostByteReader reader(
                std::span<const std::byte>(_raw).subspan(_cutUpTo + 4, static_cast<std::size_t>(length)));
            try {
                HostMessage message = HostMessage::read(reader);
                if (reader.remaining() != 0) {
                    throw HostStreamError();
                }
                auto frame = std::make_unique<HostFrame>();
                frame->id = message.id;
                frame->name = std::move(message.name);
                frame->data = std::move(message.payload);
                _frames.push_back(std::move(frame));
                _taken.push_back(false);
            } catch (const HostStreamError&) {
                _outputFault = "frame at offset " + std::to_string(_cutUpTo) + " is not a message";
                break;
            }
            _cutUpTo += 4 + static_cast<std::size_t>(length);
        }
        _changed.notify_all();
    }
}

void TetherHost::_readError() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(_error, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        std::lock_guard lock(_mutex);
        _stderr.append(buffer, static_cast<std::size_t>(n));
    }
}

void TetherHost::_reap() {
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(_mutex);
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    _changed.notify_all();
}

const HostFrame* TetherHost::expect(const std::function<bool(const HostFrame&)>& matches, Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    std::size_t looked = 0;
    auto find = [&]() -> const HostFrame* {
        for (; looked < _frames.size(); ++looked) {
            if (!_taken[looked] && matches(*_frames[looked])) {
                _taken[looked] = true;
                return _frames[looked].get();
            }
        }
        return nullptr;
    };
    for (;;) {
        if (const HostFrame* frame = find()) {
            return frame;
        }
        if (_outputEnded) {
            return nullptr;
        }
        if (_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return find();
        }
    }
}

const HostFrame* TetherHost::expect(const std::string& name, std::optional<std::int32_t> id,
                                    Clock::time_point deadline) {
    return expect([&](const HostFrame& frame) { return frame.nameText() == name && (!id || frame.id == *id); },
                  deadline);
}

std::optional<int> TetherHost::waitForExit(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    _changed.wait_until(lock, deadline, [this] { return _status.has_value(); });
    return _status;
}

std::size_t TetherHost::frameCount() const {
    std::lock_guard lock(_mutex);
    return _frames.size();
}

std::vector<std::string> TetherHost::frameLines() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> lines;
    for (const auto& frame : _frames) {
        lines.push_back(frame->line());
    }
    return lines;
}

std::vector<std::byte> TetherHost::rawOutput() const {
    std::lock_guard lock(_mutex);
    return _raw;
}

std::string TetherHost::standardError() const {
    std::lock_guard lock(_mutex);
    return _stderr;
}

std::string TetherHost::outputFault() const {
    std::lock_guard lock(_mutex);
    return _outputFault;
}

} // namespace tether_host
