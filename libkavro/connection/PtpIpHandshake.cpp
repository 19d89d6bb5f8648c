// The PTP/IP initialisation of a network connection's two channels.
#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "queue/ptp/PtpIpPackets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <span>

namespace libkavro {

namespace {

// The whole handshake, both channels, ends within this from its start: a camera that stays silent, or drips its
// bytes, fails it instead of holding the connect for ever.
constexpr std::chrono::milliseconds HandshakeTime{5000};
// The acknowledgement's head: connection number and the camera's GUID, behind the header.
constexpr uint32_t InitCommandAckHeadSize = 20;
// The rest of the acknowledgement (the camera's name and protocol version) is read and dropped in pieces.
constexpr uint32_t DiscardPieceSize = 256;

bool sendAll(Transport& transport, std::span<const uint8_t> bytes) {
    return transport.send(bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int64_t>(bytes.size());
}

// The handshake's reads, all against one deadline. The transport's time-out counts only silence, so every byte is
// a receive of its own with no more than the time left: no camera can stretch the exchange past the deadline.
class DeadlineReader {
public:
    explicit DeadlineReader(std::function<Timing::Clock::time_point()> now)
        : _now(std::move(now)), _deadline(_now() + HandshakeTime) {}

    bool receiveAll(Transport& transport, std::span<uint8_t> bytes) const {
        for (uint8_t& byte : bytes) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(_deadline - _now());
            if (left.count() <= 0) return false;
            transport.setReceiveTimeout(left.count());
            if (transport.receive(&byte, 1, nullptr) != 1) return false;
        }
        return true;
    }

    bool discard(Transport& transport, uint32_t count) const {
        std::array<uint8_t, DiscardPieceSize> piece{};
        while (count > 0) {
            const uint32_t size = std::min(count, DiscardPieceSize);
            if (!receiveAll(transport, std::span(piece).first(size))) return false;
            count -= size;
        }
        return true;
    }

private:
    const std::function<Timing::Clock::time_point()> _now;
    const Timing::Clock::time_point _deadline;
};

} // namespace

std::optional<std::string> IPPTConnectionServiceImpl::_initialisePtpIp(Transport& commandTransport) {
    LogStream::debug(DefaultLogTag) << "establishing command channel by sending INIT request...";
    const DeadlineReader reader([timing = _dependencies.timing] { return timing.readNow(); });
    PtpIpInitCommandRequest request;
    request.friendlyName = "XOV";
    if (!sendAll(commandTransport, request.encode())) return "error sending command INIT request";

    std::array<uint8_t, PtpIpHeaderSize> head{};
    if (!reader.receiveAll(commandTransport, head)) return "error receiving command INIT response";
    const PtpIpHeader header = PtpIpHeader::decode(head);
    if (header.type != static_cast<uint32_t>(IPPTPacketType::PTInitCommandAck)) {
        return "error command received unexpected packet type: " + std::to_string(header.type);
    }
    // The header is read first, so that an acknowledgement too short for its head, or longer than a control
    // packet may be, fails at once.
    if (header.length < PtpIpHeaderSize + InitCommandAckHeadSize ||
        header.length - PtpIpHeaderSize > PtpIpMaxControlBody) {
        return "error receiving command INIT response";
    }
    std::array<uint8_t, InitCommandAckHeadSize> ackHead{};
    if (!reader.receiveAll(commandTransport, ackHead)) return "error receiving command INIT response";
    const uint32_t connectionNumber = PtpIpInitCommandAck::decodeHead(ackHead).connectionNumber;
    if (!reader.discard(commandTransport, header.length - PtpIpHeaderSize - InitCommandAckHeadSize)) {
        return "error receiving command INIT response";
    }

    LogStream::debug(DefaultLogTag) << "Establishing event channel...";
    std::shared_ptr<Transport> eventTransport;
    if (_dependencies.transportFactory) eventTransport = _dependencies.transportFactory->create("EvtTransport", 2);
    if (!eventTransport) return "error connecting to event transport: the transport factory made none";
    errno = 0; // a transport that names no cause leaves none of an earlier call
    if (!eventTransport->connect(TransportConnectTimeoutMs)) {
        return connectFailureText("event", *eventTransport, errno);
    }
    _setEventTransport(eventTransport);
    if (!sendAll(*eventTransport, encodeInitEventRequest(connectionNumber))) return "error sending event INIT request";
    std::array<uint8_t, PtpIpHeaderSize> eventAckHead{};
    if (!reader.receiveAll(*eventTransport, eventAckHead)) return "error receiving event INIT response";
    // Only a bare init event ack opens the channel: an init failure, or any other packet, would leave the camera
    // refusing and the event stream out of step.
    const PtpIpHeader eventAck = PtpIpHeader::decode(eventAckHead);
    if (eventAck.type != static_cast<uint32_t>(IPPTPacketType::PTInitEventAck)) {
        return "error event received unexpected packet type: " + std::to_string(eventAck.type);
    }
    if (eventAck.length != PtpIpHeaderSize) return "error receiving event INIT response";
    return std::nullopt;
}

} // namespace libkavro
