#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "simcam/TcpSocket.h"

namespace simcam {

// The door of the simulated camera's PTP/IP face: takes the connections hosts open on its port and sorts them,
// by their first packet, into the two channels of one session at a time.
//
// Guarantees:
// - A connection's role comes from its first packet, never from the order connections arrive: an init command
//   request (type 1) makes a command channel; an init event request (type 3) joins the acknowledged command
//   channel whose connection number it names. Any other first packet, a first packet longer than an init
//   request can be, or an unreadable request, is answered with an init failure and closed. A connection that
//   sends no whole first packet within the time-out is closed.
// - Command channels are acknowledged one at a time, in the order their requests came, and only while no
//   session runs; each gets a connection number of its own, counted up from the first. The others wait, without
//   an answer, and a waiting host that leaves is forgotten.
// - An acknowledged command channel whose event channel does not come within the time-out, or whose host closes
//   it first, is closed, and the next waiting one is acknowledged as if none had come before.
// - An event channel that names no acknowledged command channel gets an init failure and is closed; the command
//   channel that waits for its own event channel is unaffected.
// - When both channels are joined they go to `onJoined`, which answers the init event request (so that what it
//   sets up is in place before the host learns it has joined); no other host is acknowledged until `release`.
// - Nothing a connection sends, or fails to send, holds up another: the greeter never waits on one socket. Each
//   failed handshake is told to `onFailure`, with whether the host's bytes were at fault.
//
// Threads: the greeter runs one thread of its own, waiting in poll(2); `onJoined`, `onFailure` and `ack` run on
// it. `release`, `setEventChannelTimeout` and the destructor may be called from any other thread.
class PtpIpGreeter {
public:
    struct Joined {
        TcpSocket command;
        TcpSocket event;
        std::string hostName;
        uint32_t connectionNumber = 0;
    };
    struct Callbacks {
        // The init command ack for a command channel given `connectionNumber`.
        std::function<std::vector<uint8_t>(uint32_t connectionNumber)> ack;
        std::function<void(Joined)> onJoined;
        // `hostFault`: the host's bytes broke the handshake (as opposed to a host that left or stayed silent).
        std::function<void(const std::string& why, bool hostFault)> onFailure;
    };

    struct Timeouts {
        // For a connection's first packet.
        std::chrono::milliseconds firstPacket;
        // For the event channel of an acknowledged command channel.
        std::chrono::milliseconds eventChannel;
    };

    // Starts at once on `listener`, a non-blocking listening socket.
    PtpIpGreeter(TcpSocket listener, uint32_t firstConnectionNumber, Timeouts timeouts, Callbacks callbacks);
    ~PtpIpGreeter();
    PtpIpGreeter(const PtpIpGreeter&) = delete;
    PtpIpGreeter& operator=(const PtpIpGreeter&) = delete;

    // The session handed to `onJoined` has ended: the next waiting host may be acknowledged.
    void release();
    // The event-channel time-out of command channels acknowledged from now on.
    void setEventChannelTimeout(std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;
    // A connection whose first packet is still coming.
    struct Arriving {
        TcpSocket socket;
        std::vector<uint8_t> bytes;
        Clock::time_point deadline;
    };
    struct CommandChannel {
        TcpSocket socket;
        std::string hostName;
    };
    // The command channel that was acknowledged and waits for its event channel.
    struct Acknowledged {
        CommandChannel channel;
        uint32_t connectionNumber = 0;
        Clock::time_point deadline;
    };

    void _run();
    // Acknowledges the next waiting command channel when no session runs and none waits for its event channel.
    void _acknowledgeNext();
    void _acceptAll();
    // Reads what has come of `arriving`'s first packet; true when the connection is done with (taken or closed).
    bool _readFirstPacket(Arriving& arriving);
    void _takeFirstPacket(TcpSocket socket, uint32_t type, std::span<const uint8_t> body);
    // Answers with an init failure giving `reason` (a ptpip::FailureReason) and tells why.
    void _refuse(TcpSocket& socket, uint32_t reason, const std::string& why);
    std::optional<Clock::time_point> _nextDeadline() const;
    std::chrono::milliseconds _eventChannelTimeout() const;

    const Callbacks _callbacks;
    const std::chrono::milliseconds _firstPacketTimeout;
    const TcpSocket _listener;
    const Wakeup _wakeup;

    // Touched by the greeter's thread only.
    uint32_t _nextConnectionNumber;
    std::vector<Arriving> _arriving;
    std::deque<CommandChannel> _waiting;
    std::optional<Acknowledged> _acknowledged;

    mutable std::mutex _mutex; // guards the three below; a leaf lock
    bool _busy = false;        // a session runs
    bool _stopping = false;
    std::chrono::milliseconds _eventChannelWait;

    std::thread _thread; // last: started when everything above exists
};

} // namespace simcam
