#pragma once

#include "queue/Transport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// The bytes that moved over a few TCP connections, in the order they moved, for writing a pcap file that
// independent tools read. Threads: any; `_mutex` guards everything.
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

    // Writes every channel as a TCP connection between two loopback ends (handshake, data, close) in a pcap
    // file of Ethernet frames. Each PTP/IP packet starts a segment of its own (large ones span several), so
    // that every decoded packet shows in exactly one frame.
    void writePcap(const std::string& path) const;

private:
    mutable std::mutex _mutex; // guards both members
    std::vector<Channel> _channels;
    std::vector<Chunk> _chunks;
};

// A transport that records what passes through it into a capture.
class CapturingTransport final : public libkavro::Transport {
public:
    CapturingTransport(std::shared_ptr<libkavro::Transport> inner, std::shared_ptr<PacketCapture> capture,
                       size_t channel)
        : inner(std::move(inner)), capture(std::move(capture)), channel(channel) {}

    bool connect(int timeoutMs) override { return inner->connect(timeoutMs); }
    void close() override { inner->close(); }
    void setReceiveTimeout(int64_t timeoutMs) override { inner->setReceiveTimeout(timeoutMs); }
    int64_t send(const uint8_t* data, uint32_t length) override;
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override;

private:
    const std::shared_ptr<libkavro::Transport> inner;
    const std::shared_ptr<PacketCapture> capture;
    const size_t channel;
};

} // namespace kavro_test
