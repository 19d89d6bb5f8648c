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
#include "simcam/PtpIpGreeter.h"

namespace simcam {

// The simulated camera's network face: PTP over TCP/IP on 127.0.0.1, a command channel and an event channel, on
// a port its owner chooses (15740, where hosts look for a camera, or one the system picks).
//
// A host connects the command channel and sends an init command request; the server answers with an init
// command ack carrying a connection number of its own. The host then connects the event channel and sends an
// init event request with that number. Which channel a connection is comes from its first packet alone, and a
// host that fails its handshake in any way (leaves, stays silent, sends something else) leaves nothing behind
// for the next one: see PtpIpGreeter. From then on:
// - operation requests, with their start-data, data and end-data packets, reach the camera as PTP containers;
//   its data-in phase goes out as start data, data packets and a closing end-data packet, then its response;
// - the camera's events go out as event packets on the event channel;
// - packets the host sends on the event channel (cancel, probe response) are kept for the test to read.
// One host at a time: the next one is acknowledged when the first has gone. When the host closes a channel (the
// command channel only, where the options say so), or the camera unplugs, both channels close, the camera's PTP session
// ends with them (a host that left it open does not leave it to the next), and the server serves the next host.
//
// Bytes a host sends that are no acceptable packet are recorded in `errors()`; a packet that breaks the
// framing (a length below a header, or past 1 MiB) ends the session.
//
// Threads: the server runs the greeter's thread, a session thread and, during a session, an event-channel
// reader. Every public member may be called from any thread; `onNotice` runs on the server's threads. `_mutex`
// guards the session's sockets and everything the test reads; it is never held while a socket blocks or a
// callback runs. `_eventWriteMutex` keeps event-channel packets whole; it is taken before `_mutex`, never after.
class PtpIpServer {
public:
    // Rewrites one packet the camera is about to send on the command channel.
    using PacketFilter = std::function<std::vector<uint8_t>(std::vector<uint8_t> packet)>;
    // What the server tells its owner as it happens.
    struct Notice {
        enum class Kind {
            SESSION_OPENED,   // both handshakes done; `text` is the host's name
            SESSION_CLOSED,   // `text` is the host's name
            HANDSHAKE_FAILED, // `text` says why
        };
        Kind kind;
        std::string text;
    };
    struct Options {
        // 0: a port the system chooses, as tests want so that runs do not collide.
        uint16_t port = 0;
        // How long a connection may take to send its init request, and an acknowledged command channel to be
        // joined by its event channel.
        std::chrono::milliseconds firstPacketTimeout{5000};
        std::chrono::milliseconds eventChannelTimeout{5000};
        std::string friendlyName = "simcam";
        std::array<uint8_t, 16> guid{0x53, 0x49, 0x4d, 0x43, 0x41, 0x4d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // The first host's connection number; each later host gets the next.
        uint32_t connectionNumber = 1;
        // Replaces the bytes of the init command ack (a short one, another packet type); the handshake then
        // goes on as the host answers.
        PacketFilter initCommandAck;
        // Replaces the bytes of the init event ack (an init failure, a packet of another length).
        PacketFilter initEventAck;
        // False: a camera that goes on serving its command channel after the host has closed its event channel
        // (the session then ends with the command channel alone).
        bool endSessionWithEventChannel = true;
        std::function<void(const Notice&)> onNotice;
    };

    // Starts listening at once, and takes the camera's events and unplugging through an outlet until it is
    // destroyed. Throws std::system_error when the port cannot be had.
    explicit PtpIpServer(std::shared_ptr<Camera> camera, Options options);
    explicit PtpIpServer(std::shared_ptr<Camera> camera) : PtpIpServer(std::move(camera), Options{}) {}
    ~PtpIpServer();
    PtpIpServer(const PtpIpServer&) = delete;
    PtpIpServer& operator=(const PtpIpServer&) = delete;

    uint16_t port() const { return _port; }

    bool hasSession() const;
    // Waits until a host has completed both handshakes (and its session has not ended).
    bool waitForSession(std::chrono::milliseconds timeout);
    // The friendly name the last host announced.
    std::string hostName() const;

    // Sends a probe request on the event channel; false without a session.
    bool sendProbeRequest();
    // The event-channel time-out of hosts acknowledged from now on (see Options).
    void setEventChannelTimeout(std::chrono::milliseconds timeout);
    // Applies `filter` to every packet of the command channel from now on; an empty one stops it.
    void setCommandPacketFilter(PacketFilter filter);
    // Reads the command channel at about this many bytes a second from now on, as a camera that takes its data
    // slowly but steadily; 0 reads as fast as the bytes come.
    void setCommandReadRate(uint64_t bytesPerSecond);
    // Gives the command channel of this session and the next ones a receive buffer of this many bytes (as
    // SO_RCVBUF takes it; 0: the system's own), as a camera whose kernel takes much more than it has read.
    void setCommandReceiveBuffer(int bytes);
    // The bytes of the command channel the camera has taken as packets in this session.
    uint64_t commandBytesTaken() const;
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

    void _join(PtpIpGreeter::Joined joined);
    void _serveSessions();
    void _runCommandChannel(Session& session);
    void _readEventChannel(Session& session);
    void _sendEvent(const Container& event);
    void _recordError(std::string error);
    void _notify(Notice::Kind kind, const std::string& text) const;

    const std::shared_ptr<Camera> _camera;
    const Options _options;
    uint16_t _port = 0;
    Camera::OutletId _outlet = 0;

    mutable std::mutex _mutex; // guards every member below; never held during blocking socket calls
    std::condition_variable _changed;
    bool _stopping = false;
    std::shared_ptr<Session> _session;
    PacketFilter _filter;
    uint64_t _commandReadRate = 0; // bytes a second; 0: unpaced
    int _commandReceiveBuffer = 0; // SO_RCVBUF of the command channel; 0: the system's
    uint64_t _commandBytesTaken = 0;
    std::string _hostName;
    std::vector<std::vector<uint8_t>> _eventPackets;
    std::vector<std::string> _errors;

    std::mutex _eventWriteMutex; // keeps each event-channel packet whole; taken before `_mutex`, never after

    // Declared last: started when everything above exists, the greeter first; stopped by the destructor.
    std::unique_ptr<PtpIpGreeter> _greeter;
    std::thread _sessionThread;
};

} // namespace simcam
