#pragma once

#include "queue/ptp/Transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// The bytes that moved over a few TCP connections, in the order they moved, for writing a pcap file that
// independent tools read.
//
// A peer may see bytes before the sender's `send` returns, so a test that waited for the peer to receive a packet
// could write the capture before the sender recorded it. The sends under way are therefore counted, and
// `writePcap` first waits for them to be recorded: whatever a peer has seen when the capture is written is in it.
//
// Threads: any; `_mutex` guards everything.
class PacketCapture {
public:
    struct Chunk {
        size_t channel;
        bool fromClient;
        std::vector<uint8_t> bytes;
    };
    struct Channel {
        uint16_t clientPort;
        uint16_t serverPort;
    };

    size_t addChannel(Channel channel);
    void record(size_t channel, bool fromClient, const uint8_t* bytes, size_t size);
    // Brackets a send: `beginSend` before the bytes go out, `endSend` once they are recorded (or failed).
    void beginSend();
    void endSend();

    // Writes every channel as a TCP connection between two loopback ends (handshake, data, close) in a pcap
    // file of Ethernet frames. Each PTP/IP packet starts a segment of its own (large ones span several), so
    // that every decoded packet shows in exactly one frame; a received packet the library had not read to its end
    // is left out. Waits (at most `sendLimit`) for the sends under way;
    // throws std::runtime_error when one is still under way then.
    void writePcap(const std::string& path, std::chrono::milliseconds sendLimit = std::chrono::seconds(20)) const;

private:
    mutable std::mutex _mutex;             // guards the three members below; a leaf lock
    mutable std::condition_variable _sent; // signalled when `_sending` drops
    std::vector<Channel> _channels;
    std::vector<Chunk> _chunks;
    size_t _sending = 0; // sends begun and not yet recorded
};

// A transport that records what passes through it into a capture.
class CapturingTransport final : public libkavro::Transport {
public:
    CapturingTransport(std::shared_ptr<libkavro::Transport> inner, std::shared_ptr<PacketCapture> capture,
                       size_t channel)
        : _inner(std::move(inner)), _capture(std::move(capture)), _channel(channel) {}

    bool connect(int timeoutMs) override { return _inner->connect(timeoutMs); }
    void close() override { _inner->close(); }
    void setReceiveTimeout(int64_t timeoutMs) override { _inner->setReceiveTimeout(timeoutMs); }
    int64_t send(const uint8_t* data, uint32_t length) override;
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override;
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override;
    int64_t untakenBytes(int64_t waitMs) override { return _inner->untakenBytes(waitMs); }

private:
    const std::shared_ptr<libkavro::Transport> _inner;
    const std::shared_ptr<PacketCapture> _capture;
    const size_t _channel;
};

} // namespace kavro_test
