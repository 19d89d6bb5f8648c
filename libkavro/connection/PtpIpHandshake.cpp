// The PTP/IP initialisation of a network connection's two channels.
#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "queue/ptp/PtpIpPackets.h"

#include <algorithm>
#include <array>
#include <span>

namespace libkavro {

namespace {

constexpr int TransportConnectTimeoutMs = 5000;
// A camera that stays silent in the handshake fails it instead of holding the connect for ever.
constexpr int64_t HandshakeReceiveTimeoutMs = 5000;
// The acknowledgement's head: connection number and the camera's GUID, behind the header.
constexpr uint32_t InitCommandAckHeadSize = 20;
// The rest of the acknowledgement (the camera's name and protocol version) is read and dropped in pieces.
constexpr uint32_t DiscardPieceSize = 256;

bool sendAll(Transport& transport, std::span<const uint8_t> bytes) {
    return transport.send(bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int64_t>(bytes.size());
}

bool receiveAll(Transport& transport, std::span<uint8_t> bytes) {
    return transport.receive(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr) ==
           static_cast<int64_t>(bytes.size());
}

bool discard(Transport& transport, uint32_t count) {
    std::array<uint8_t, DiscardPieceSize> piece{};
    while (count > 0) {
        const uint32_t size = std::min(count, DiscardPieceSize);
        if (!receiveAll(transport, std::span(piece).first(size))) return false;
        count -= size;
    }
    return true;
}

} // namespace

std::optional<std::string> IPPTConnectionServiceImpl::_initialisePtpIp(Transport& commandTransport) {
    LogStream::debug(DefaultLogTag) << "establishing command channel by sending INIT request...";
    PtpIpInitCommandRequest request;
    request.friendlyName = "XOV";
    commandTransport.setReceiveTimeout(HandshakeReceiveTimeoutMs);
    if (!sendAll(commandTransport, request.encode())) return "error sending command INIT request";

    std::array<uint8_t, PtpIpHeaderSize> head{};
    if (!receiveAll(commandTransport, head)) return "error receiving command INIT response";
    const PtpIpHeader header = PtpIpHeader::decode(head);
    if (header.type != static_cast<uint32_t>(IPPTPacketType::PTInitCommandAck)) {
        return "error command received unexpected packet type: " + std::to_string(header.type);
    }
    // The header is read first, so that an acknowledgement too short for its head fails at once.
    if (header.length < PtpIpHeaderSize + InitCommandAckHeadSize) return "error receiving command INIT response";
    std::array<uint8_t, InitCommandAckHeadSize> ackHead{};
    if (!receiveAll(commandTransport, ackHead)) return "error receiving command INIT response";
    const uint32_t connectionNumber = PtpIpInitCommandAck::decodeHead(ackHead).connectionNumber;
    if (!discard(commandTransport, header.length - PtpIpHeaderSize - InitCommandAckHeadSize)) {
        return "error receiving command INIT response";
    }

    LogStream::debug(DefaultLogTag) << "Establishing event channel...";
    std::shared_ptr<Transport> eventTransport;
    if (_dependencies.transportFactory) eventTransport = _dependencies.transportFactory->create("EvtTransport", 2);
    if (!eventTransport || !eventTransport->connect(TransportConnectTimeoutMs)) {
        return "error connecting to event transport";
    }
    _setEventTransport(eventTransport);
    eventTransport->setReceiveTimeout(HandshakeReceiveTimeoutMs);
    if (!sendAll(*eventTransport, encodeInitEventRequest(connectionNumber))) return "error sending event INIT request";
    std::array<uint8_t, PtpIpHeaderSize> eventAck{};
    if (!receiveAll(*eventTransport, eventAck)) return "error receiving event INIT response";
    return std::nullopt;
}

} // namespace libkavro
