/*
 * Plays the host's side of the PTP/IP handshake packet by packet over loopback connections. The
 * command channel comes first, since its ack carries the connection number that the event channel
 * must name; `join` does both in that order. `operation` then uses the command channel and needs
 * it to be open.
 */
#include "support/PtpIpRawHost.h"

#include "queue/ptp/PtpIpPackets.h"

namespace kavro_test {

namespace {

constexpr int TimeoutMs = 10000;

} // namespace

std::shared_ptr<LoopbackTransport> PtpIpRawHost::channel() const {
    auto channel = std::make_shared<LoopbackTransport>(_port);
    if (!channel->connect(TimeoutMs)) return nullptr;
    channel->setReceiveTimeout(TimeoutMs);
    return channel;
}

bool PtpIpRawHost::send(libkavro::Transport& channel, std::span<const uint8_t> bytes) {
    return channel.send(bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int64_t>(bytes.size());
}

bool PtpIpRawHost::closedByPeer(libkavro::Transport& channel) {
    uint8_t byte = 0;
    // Only a result of 0 counts as closed, so a byte that still arrives makes this false.
    return channel.receive(&byte, 1, nullptr) == 0;
}

std::optional<uint32_t> PtpIpRawHost::openCommandChannel(const std::string& hostName) {
    using namespace libkavro;
    command = channel();
    if (!command || !send(*command, PtpIpInitCommandRequest{{}, hostName, PtpIpProtocolVersion}.encode())) {
        return std::nullopt;
    }
    const auto ack = read(*command);
    if (!ack || ack->header.type != static_cast<uint32_t>(IPPTPacketType::PTInitCommandAck)) return std::nullopt;
    return PtpIpInitCommandAck::decodeBody(ack->body).connectionNumber;
}

std::optional<ReceivedPacket> PtpIpRawHost::openEventChannel(uint32_t connectionNumber) {
    event = channel();
    if (!event || !send(*event, libkavro::encodeInitEventRequest(connectionNumber))) return std::nullopt;
    return read(*event);
}

bool PtpIpRawHost::join(const std::string& hostName) {
    const auto number = openCommandChannel(hostName);
    if (!number) return false;
    const auto answer = openEventChannel(*number);
    // An answer of another type is a refusal here, while `openEventChannel` hands it to the test
    // as it came.
    return answer && answer->header.type == static_cast<uint32_t>(libkavro::IPPTPacketType::PTInitEventAck);
}

std::optional<uint16_t> PtpIpRawHost::operation(uint16_t code, std::vector<uint32_t> params) {
    using namespace libkavro;
    // Ids count up from 0, and one is used up even when sending fails.
    const uint32_t transactionId = _nextTransactionId++;
    if (!command || !send(*command, IPPTOperationReq{1, code, transactionId, std::move(params)}.encode())) {
        return std::nullopt;
    }
    // Packets before the response are read and dropped; a failed read ends the loop.
    for (;;) { // a data phase may come first
        const auto packet = read(*command);
        if (!packet) return std::nullopt;
        if (packet->header.type == static_cast<uint32_t>(IPPTPacketType::PTOperationResponse)) {
            return IPPTOperationResp::decodeBody(packet->body).responseCode;
        }
    }
}

} // namespace kavro_test
