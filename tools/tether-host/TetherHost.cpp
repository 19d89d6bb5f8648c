#include "TetherHost.h"

#include "ElementText.h"
#include "HostMessage.h"
#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tether_host {
namespace {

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
    const SpawnedChild child = spawnWithPipes(options.program, options.arguments, options.environment);
    _pid = child.pid;
    _input = child.input;
    _output = child.output;
    _error = child.error;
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
    readUntilEnd(_error, [this](const char* bytes, std::size_t count) {
        std::lock_guard lock(_mutex);
        _stderr.append(bytes, count);
    });
}

void TetherHost::_reap() {
    const int status = waitForExitStatus(_pid);
    std::lock_guard lock(_mutex);
    _status = status;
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
