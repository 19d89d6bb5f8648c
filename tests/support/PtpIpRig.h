#pragma once

#include "queue/ptp/IPPTOperation.h"
#include "queue/ptp/PtpIpPackets.h"
#include "simcam/Camera.h"
#include "simcam/PtpIpServer.h"
#include "support/LoopbackTransport.h"
#include "support/PacketCapture.h"
#include "support/PtpIpDissection.h"
#include "support/ScriptedTransport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {

// One packet read from a channel.
struct ReceivedPacket {
    libkavro::PtpIpHeader header;
    std::vector<uint8_t> body;
};

// The simulated camera on its PTP/IP face, and a network connection to it over loopback TCP: the command and
// event channels are real sockets, and every byte they carry is captured.
struct PtpIpRig {
    PtpIpRig();

    // Connects both channels and runs the initialisation handshake as a host does, announcing itself as
    // `hostName` and answering the camera's ack with `connectionNumber` (the camera's own when empty). Returns
    // the empty text when the connection is ready, else what went wrong.
    std::string connect(const std::string& hostName = "XOV", std::optional<uint32_t> connectionNumber = std::nullopt);

    std::shared_ptr<libkavro::IPPTOperation> operation(libkavro::IPPTOpCode code, std::vector<uint32_t> arguments = {});
    // The next packet on a channel, read as a host does (header, then a body of at most 1024 bytes); empty
    // when the channel fails or the packet is larger.
    static std::optional<ReceivedPacket> readPacket(libkavro::Transport& transport);
    // The capture so far, as tshark reads it: the command channel is stream 0, the event channel stream 1.
    Dissection dissect() const;

    // What `connect` gives the connection it makes.
    libkavro::Dependencies dependencies;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::unique_ptr<simcam::PtpIpServer> server;
    std::shared_ptr<PacketCapture> capture = std::make_shared<PacketCapture>();
    std::shared_ptr<libkavro::Transport> command;
    std::shared_ptr<libkavro::Transport> event;
    std::shared_ptr<NetworkConnection> connection;

private:
    std::shared_ptr<libkavro::Transport> _channel();
};

} // namespace kavro_test
