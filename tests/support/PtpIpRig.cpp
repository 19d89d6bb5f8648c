/*
 * Connects a client to a simulated camera's PTP/IP server through transports that record the
 * traffic. `connect` performs the handshake on both channels and then hands them to a connection,
 * on which `operation` builds its requests, so it has to succeed first. `dissect` decodes what the
 * shared capture has recorded.
 */
#include "support/PtpIpRig.h"

#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/VendorOperations.h"

namespace kavro_test {

// The server is built from `camera`, which must therefore be declared before it in the class.
PtpIpRig::PtpIpRig() : server(std::make_unique<simcam::PtpIpServer>(camera)) {
    simcam::registerVendorOperations(*camera);
}

std::shared_ptr<libkavro::Transport> PtpIpRig::_channel() {
    auto socket = std::make_shared<LoopbackTransport>(server->port());
    if (!socket->connect(5000)) return nullptr;
    // The port pair is read after connecting, since the local port is assigned only then. Wrapping
    // the socket here puts the handshake into the capture too.
    const size_t channel = capture->addChannel({socket->localPort(), socket->remotePort()});
    return std::make_shared<CapturingTransport>(socket, capture, channel);
}

// Returns an empty string on success, else the step that failed. After a failure `connection` is
// left as it was.
std::string PtpIpRig::connect(const std::string& hostName, std::optional<uint32_t> connectionNumber) {
    using namespace libkavro;
    command = _channel();
    if (!command) return "command channel did not connect";
    command->setReceiveTimeout(5000);
    const auto request = PtpIpInitCommandRequest{{}, hostName, PtpIpProtocolVersion}.encode();
    if (command->send(request.data(), static_cast<uint32_t>(request.size())) != static_cast<int64_t>(request.size())) {
        return "init command request not sent";
    }
    const auto ack = readPacket(*command);
    if (!ack || ack->header.type != static_cast<uint32_t>(IPPTPacketType::PTInitCommandAck))
        return "no init command ack";
    // A number given by the test replaces the one from the ack, to try an event channel that names
    // another connection.
    const uint32_t number = connectionNumber.value_or(PtpIpInitCommandAck::decodeBody(ack->body).connectionNumber);

    event = _channel();
    if (!event) return "event channel did not connect";
    event->setReceiveTimeout(5000);
    const auto eventRequest = encodeInitEventRequest(number);
    if (event->send(eventRequest.data(), eventRequest.size()) != static_cast<int64_t>(eventRequest.size())) {
        return "init event request not sent";
    }
    const auto eventAck = readPacket(*event);
    if (!eventAck) return "no answer to the init event request";
    if (eventAck->header.type != static_cast<uint32_t>(IPPTPacketType::PTInitEventAck)) {
        return "init event request answered with packet type " + std::to_string(eventAck->header.type);
    }
    connection = std::make_shared<NetworkConnection>(dependencies);
    connection->attach(command, event);
    return "";
}

std::shared_ptr<libkavro::IPPTOperation> PtpIpRig::operation(libkavro::IPPTOpCode code,
                                                             std::vector<uint32_t> arguments) {
    return libkavro::IPPTQOperationBuilder().operationCode(code).arguments(std::move(arguments)).build(connection);
}

Dissection PtpIpRig::dissect() const { return kavro_test::dissect(*capture, server->port()); }

std::optional<ReceivedPacket> PtpIpRig::readPacket(libkavro::Transport& transport) {
    using namespace libkavro;
    std::array<uint8_t, PtpIpHeaderSize> head{};
    if (transport.receive(head.data(), head.size(), nullptr) != static_cast<int64_t>(head.size())) return std::nullopt;
    ReceivedPacket packet{PtpIpHeader::decode(head), {}};
    // The length includes the 8-byte header, so 12 means a body of 4. Shorter lengths are refused
    // before the unsigned subtraction can wrap round, and the upper limit keeps a wrong length
    // from causing a huge allocation.
    if (packet.header.length < PtpIpHeaderSize || packet.header.length - PtpIpHeaderSize > PtpIpMaxControlBody)
        return std::nullopt;
    packet.body.resize(packet.header.length - PtpIpHeaderSize);
    // A packet that is all header has no body to wait for, so nothing more is received.
    if (!packet.body.empty() && transport.receive(packet.body.data(), static_cast<uint32_t>(packet.body.size()),
                                                  nullptr) != static_cast<int64_t>(packet.body.size())) {
        return std::nullopt;
    }
    return packet;
}

} // namespace kavro_test
