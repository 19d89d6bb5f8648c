#pragma once

#include "DoDozOR.h"
#include "HostMessage.h"
#include "PipeConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavro_test {

// One frame the program sent through its output pipe.
struct WinFrame {
    std::int32_t id = 0;
    std::string name;
    std::shared_ptr<const DoDozOR> data;
    std::size_t size = 0; // of the message
};

// The host's side of the Windows program's pipes for tests that run the link in process: tether-host's own client
// (written from the wire's description, not from the stand-in) opens them and the frames are cut from the output
// pipe's records as they come. Waits wake on the frames themselves.
class WinHost {
public:
    using Clock = std::chrono::steady_clock;

    explicit WinHost(const std::filesystem::path& folder, bool outputFirst = false)
        : _pipes({folder, std::chrono::milliseconds(0), outputFirst}) {}
    ~WinHost() { _pipes.stop(); }
    WinHost(const WinHost&) = delete;
    WinHost& operator=(const WinHost&) = delete;

    // Opens the pipes (as soon as the program has made them) and reads the output pipe from then on.
    void open() {
        _pipes.start(
            [this](const char* bytes, std::size_t count) {
                {
                    std::lock_guard lock(_mutex);
                    _raw.insert(_raw.end(), reinterpret_cast<const std::byte*>(bytes),
                                reinterpret_cast<const std::byte*>(bytes) + count);
                    _cut();
                }
                _changed.notify_all();
            },
            [this](const std::string& fault) {
                {
                    std::lock_guard lock(_mutex);
                    _ended = true;
                    _fault = fault;
                }
                _changed.notify_all();
            });
    }

    bool send(std::int32_t id, const std::string& name, const DoDozOR* data = nullptr) {
        std::vector<std::byte> message;
        HostMessage::write(message, id, DoDozORString(name), data);
        return sendMessage(message);
    }
    bool sendMessage(const std::vector<std::byte>& message) { return _pipes.send(message.data(), message.size()); }
    void closeInput() { _pipes.closeInput(); }

    // The frames that came within `limit` once `count` have come, or all there are once the pipe ended.
    std::vector<WinFrame> frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, limit, [&] { return _frames.size() >= count || _ended; });
        return _frames;
    }
    // Waits until the program has closed the output pipe; false when it had not within `limit`.
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _ended; });
    }
    std::string fault() const {
        std::lock_guard lock(_mutex);
        return _fault;
    }
    // The output pipe's bytes as they came (records: each a u32 length and its message).
    std::vector<std::byte> raw() const {
        std::lock_guard lock(_mutex);
        return _raw;
    }

private:
    // Cuts the complete records received into frames; a message that is no frame is kept with an empty name.
    void _cut() {
        while (_raw.size() - _cutUpTo >= 4) {
            std::uint32_t size = 0;
            for (int i = 3; i >= 0; --i) {
                size = (size << 8) | std::to_integer<std::uint32_t>(_raw[_cutUpTo + static_cast<std::size_t>(i)]);
            }
            if (_raw.size() - _cutUpTo - 4 < size) {
                return;
            }
            WinFrame frame;
            frame.size = size;
            try {
                HostByteReader reader(std::span<const std::byte>(_raw).subspan(_cutUpTo + 4, size));
                HostMessage message = HostMessage::read(reader);
                frame.id = message.id;
                frame.name = message.nameText();
                frame.data = std::move(message.payload);
            } catch (const HostStreamError&) {
            }
            _frames.push_back(std::move(frame));
            _cutUpTo += 4 + size;
        }
    }

    tether_host::PipeConnection _pipes;
    mutable std::mutex _mutex; // guards everything below; a leaf lock
    std::condition_variable _changed;
    std::vector<std::byte> _raw;
    std::size_t _cutUpTo = 0;
    std::vector<WinFrame> _frames;
    bool _ended = false;
    std::string _fault;
};

} // namespace kavro_test
