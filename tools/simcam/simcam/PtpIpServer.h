#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/TcpSocket.h"

namespace simcam {

// The simulated camera's network face: PTP over TCP/IP on 127.0.0.1, a command channel and an event channel.
//
// A host connects the command channel and sends an init command request; the server answers with an init
// command ack carrying its connection number. The host then connects the event channel and sends an init event
// request with that number (a wrong number gets an init failure and the channel is closed). From then on:
// - operation requests, with their start-data, data and end-data packets, reach the camera as PTP containers;
//   its data-in phase goes out as start data, data packets and a closing end-data packet, then its response;
// - the camera's events go out as event packets on the event channel;
// - packets the host sends on the event channel (cancel, probe response) are kept for the test to read.
// One host at a time: a second one waits until the first has gone. When the host closes a channel, or the
// camera unplugs, both channels close and the server waits for the next host.
//
// Bytes a host sends that are no acceptable packet are recorded in `errors()`; a packet that breaks the
// framing (a length below a header, or past 1 MiB) ends the session.
//
// Threads: the server runs an accept-and-command thread and, during a session, an event-channel reader. Every
// public member may be called from any thread. `_mutex` guards the session's sockets and everything the test
// reads; it is never held while a socket blocks. `_eventWriteMutex` keeps event-channel packets whole; it is
// taken without `_mutex`.
class PtpIpServer {
public:
    // Rewrites one packet the camera is about to send on the command channel.
    using PacketFilter = std::function<std::vector<uint8_t>(std::vector<uint8_t> packet)>;
    struct Options {
        std::string friendlyName = "simcam";
        std::array<uint8_t, 16> guid{0x53, 0x49, 0x4d, 0x43, 0x41, 0x4d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        uint32_t connectionNumber = 1;
        // Replaces the bytes of the init command ack (a short one, another packet type); the handshake then
        // goes on as the host answers.
        PacketFilter initCommandAck;
    };

    // Starts listening at once; the camera's event and unplug functions belong to the server until it is
    // destroyed.
    explicit PtpIpServer(std::shared_ptr<Camera> camera, Options options);
    explicit PtpIpServer(std::shared_ptr<Camera> camera) : PtpIpServer(std::move(camera), Options{}) {}
    ~PtpIpServer();
    PtpIpServer(const PtpIpServer&) = delete;
    PtpIpServer& operator=(const PtpIpServer&) = delete;

    uint16_t port() const { return _port; }

    bool hasSession() const;
    // Waits until a host has completed both handshakes.
    bool waitForSession(std::chrono::milliseconds timeout);
    // The friendly name the last host announced.
    std::string hostName() const;

    // Sends a probe request on the event channel; false without a session.
    bool sendProbeRequest();
    // Applies `filter` to every packet of the command channel from now on; an empty one stops it.
    void setCommandPacketFilter(PacketFilter filter);
    // Closes both channels of the current session, as a camera that goes out of reach.
    void dropSession();

    // Raw bytes on the event channel, for what no well-behaved camera sends (a broken length, a header split in
    // two, a body cut short): the pieces go out in order, `pause` apart, and no event comes between them. False
    // without a session or when a write fails.
    bool sendOnEventChannel(const std::vector<std::vector<uint8_t>>& pieces,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0));

    // Whole packets the host sent on the event channel after its handshake, in order.
    std::vector<std::vector<uint8_t>> eventChannelPackets() const;
    bool waitForEventChannelPackets(size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> errors() const;

private:
    struct Session;

    void _acceptLoop();
    // Both handshakes; true when the session is ready.
    bool _handshake(Session& session);
    void _runCommandChannel(Session& session);
    void _readEventChannel(Session& session);
    void _sendEvent(const Container& event);
    void _recordError(std::string error);

    const std::shared_ptr<Camera> _camera;
    const Options _options;
    TcpSocket _listener;
    uint16_t _port = 0;

    mutable std::mutex _mutex; // guards every member below; never held during blocking socket calls
    std::condition_variable _changed;
    bool _stopping = false;
    std::shared_ptr<Session> _session;
    PacketFilter _filter;
    std::string _hostName;
    std::vector<std::vector<uint8_t>> _eventPackets;
    std::vector<std::string> _errors;

    std::mutex _eventWriteMutex; // keeps each event-channel packet whole; taken without `_mutex`

    // Declared last: started when everything above exists, joined first.
    std::thread _acceptThread;
};

} // namespace simcam
