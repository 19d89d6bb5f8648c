#pragma once

#include "support/LoopbackTransport.h"
#include "support/PtpIpRig.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavro_test {

// A PTP/IP host written by hand, for the handshakes no real host makes: each channel a loopback connection to
// one port, packets sent whole and read whole. Every read gives up after 10 s, so a lost answer fails a test
// instead of hanging it. Threads: one thread drives it.
class PtpIpRawHost {
public:
    explicit PtpIpRawHost(uint16_t port) : _port(port) {}

    // A connected channel; null when it did not connect.
    std::shared_ptr<LoopbackTransport> channel() const;
    static bool send(libkavro::Transport& channel, std::span<const uint8_t> bytes);
    // The next packet, or none when the channel closed or the time-out ran out.
    static std::optional<ReceivedPacket> read(libkavro::Transport& channel) { return PtpIpRig::readPacket(channel); }
    // True when the peer closes the channel without another byte.
    static bool closedByPeer(libkavro::Transport& channel);

    // Connects a command channel and sends an init command request as `hostName`; the connection number of the
    // ack, or none (the channel is kept in `command` either way).
    std::optional<uint32_t> openCommandChannel(const std::string& hostName = "raw host");
    // Connects an event channel and sends an init event request naming `connectionNumber`; the answer (kept in
    // `event`), or none.
    std::optional<ReceivedPacket> openEventChannel(uint32_t connectionNumber);
    // Both channels as a well-behaved host opens them; true when the camera acknowledged both.
    bool join(const std::string& hostName = "raw host");
    // Runs one operation without a data phase on the command channel; its response code, or none.
    std::optional<uint16_t> operation(uint16_t code, std::vector<uint32_t> params = {});

    std::shared_ptr<LoopbackTransport> command;
    std::shared_ptr<LoopbackTransport> event;

private:
    const uint16_t _port;
    uint32_t _nextTransactionId = 0;
};

} // namespace kavro_test
