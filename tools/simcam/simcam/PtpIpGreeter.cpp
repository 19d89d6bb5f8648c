/*
 * Runs the handshake as a single-threaded poll loop. A connection starts in _arriving, and its
 * first packet either moves it to _waiting or joins it to _acknowledged; a joined pair leaves
 * through onJoined. Each round first acknowledges a waiting host if possible, then polls, handles
 * what is ready, and finally drops what has left or run out of time. Other threads reach the loop
 * through the flags and the time-out under _mutex, with _wakeup to interrupt the poll.
 */
#include "simcam/PtpIpGreeter.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

#include "simbus/Bytes.h"
#include "simcam/PtpIpWire.h"

namespace simcam {

namespace {

using namespace ptpip;

// Connections that have not yet become a session, waiting ones included; more are closed at once.
constexpr size_t MaxConnections = 16;

} // namespace

PtpIpGreeter::PtpIpGreeter(TcpSocket listener, uint32_t firstConnectionNumber, Timeouts timeouts, Callbacks callbacks)
    : _callbacks(std::move(callbacks)),
      _firstPacketTimeout(timeouts.firstPacket),
      _listener(std::move(listener)),
      _nextConnectionNumber(firstConnectionNumber),
      _eventChannelWait(timeouts.eventChannel),
      _thread(&PtpIpGreeter::_run, this) {}

PtpIpGreeter::~PtpIpGreeter() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    // Raised after the flag is set; the other way round, the thread could clear the wakeup, see no
    // stop and go back to sleep. The join lets a callback in progress finish before the members it
    // uses are destroyed.
    _wakeup.raise();
    _thread.join();
}

void PtpIpGreeter::release() {
    {
        std::lock_guard lock(_mutex);
        _busy = false;
    }
    _wakeup.raise();
}

// Needs no wakeup: a deadline already running keeps its value, and the next acknowledgement reads
// the new one.
void PtpIpGreeter::setEventChannelTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(_mutex);
    _eventChannelWait = timeout;
}

std::chrono::milliseconds PtpIpGreeter::_eventChannelTimeout() const {
    std::lock_guard lock(_mutex);
    return _eventChannelWait;
}

void PtpIpGreeter::_run() {
    // What each entry of the poll list stands for.
    enum class Role {
        WAKEUP,
        LISTENER,
        ARRIVING,
        WAITING,
        ACKNOWLEDGED
    };
    std::vector<pollfd> polled;
    std::vector<std::pair<Role, size_t>> roles;
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
        }
        // Done before the poll list is built, so that a channel acknowledged now is watched and
        // its deadline counted in this same round.
        _acknowledgeNext();

        polled.clear();
        roles.clear();
        const auto watch = [&](int fd, short events, Role role, size_t index) {
            polled.push_back(pollfd{fd, events, 0});
            roles.emplace_back(role, index);
        };
        watch(_wakeup.descriptor(), POLLIN, Role::WAKEUP, 0);
        watch(_listener.descriptor(), POLLIN, Role::LISTENER, 0);
        for (size_t i = 0; i < _arriving.size(); ++i) {
            watch(_arriving[i].socket.descriptor(), POLLIN | POLLRDHUP, Role::ARRIVING, i);
        }
        // A waiting host sends nothing until it is acknowledged, nor before its event channel is: only its
        // leaving matters here, and bytes it sends early stay for the session.
        for (size_t i = 0; i < _waiting.size(); ++i) {
            watch(_waiting[i].socket.descriptor(), POLLRDHUP, Role::WAITING, i);
        }
        // Placed last so that an init event request arriving in the same round is handled before
        // the host's leaving.
        if (_acknowledged) watch(_acknowledged->channel.socket.descriptor(), POLLRDHUP, Role::ACKNOWLEDGED, 0);

        int timeoutMs = -1;
        if (const auto deadline = _nextDeadline()) {
            // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline
            // passes. An overdue deadline gives 0, and with no deadline at all the -1 above waits
            // for a descriptor.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
        }
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) return;

        // Removal is put off until the loop ends. Until then the handlers only append to _arriving
        // and _waiting, so the indices in the roles stay valid.
        std::vector<size_t> doneArriving;
        std::vector<size_t> goneWaiting;
        for (size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            const auto [role, index] = roles[i];
            switch (role) {
            // The flags are read again at the top of the next round, after this clear, so several
            // raises merged into one lose nothing.
            case Role::WAKEUP: _wakeup.clear(); break;
            case Role::LISTENER: _acceptAll(); break;
            case Role::ARRIVING:
                if (_readFirstPacket(_arriving[index])) doneArriving.push_back(index);
                break;
            case Role::WAITING: goneWaiting.push_back(index); break;
            case Role::ACKNOWLEDGED:
                if (!_acknowledged) break; // its event channel came in this same round
                _callbacks.onFailure("the host of connection " + std::to_string(_acknowledged->connectionNumber) +
                                         " left between its two handshakes",
                                     false);
                _acknowledged.reset();
                break;
            }
        }
        // Indices were taken before anything moved; remove from the back.
        for (auto index = goneWaiting.rbegin(); index != goneWaiting.rend(); ++index) {
            _callbacks.onFailure("host \"" + _waiting[*index].hostName + "\" left while it waited for its turn", false);
            _waiting.erase(_waiting.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        for (auto index = doneArriving.rbegin(); index != doneArriving.rend(); ++index) {
            _arriving.erase(_arriving.begin() + static_cast<std::ptrdiff_t>(*index));
        }

        // Finished connections are already gone here, so a first packet completed in this round
        // counts even if its deadline has just passed.
        const auto now = Clock::now();
        std::erase_if(_arriving, [&](const Arriving& arriving) {
            if (arriving.deadline > now) return false;
            _callbacks.onFailure("no init request in time", false);
            return true;
        });
        if (_acknowledged && _acknowledged->deadline <= now) {
            _callbacks.onFailure("no event channel for connection " + std::to_string(_acknowledged->connectionNumber) +
                                     " in time",
                                 false);
            _acknowledged.reset();
        }
    }
}

void PtpIpGreeter::_acknowledgeNext() {
    {
        // One look is enough: only this thread sets _busy, and other threads can only clear it.
        std::lock_guard lock(_mutex);
        if (_busy) return;
    }
    // Goes on to the next host when the ack cannot be written. The number is spent all the same:
    // if the host given 1 has left, the next one gets 2.
    while (!_acknowledged && !_waiting.empty()) {
        CommandChannel channel = std::move(_waiting.front());
        _waiting.pop_front();
        const uint32_t number = _nextConnectionNumber++;
        const auto ack = _callbacks.ack(number);
        if (!channel.socket.writeAll(ack.data(), ack.size())) {
            _callbacks.onFailure("host \"" + channel.hostName + "\" left before its init command ack", false);
            continue;
        }
        _acknowledged = Acknowledged{std::move(channel), number, Clock::now() + _eventChannelTimeout()};
    }
}

void PtpIpGreeter::_acceptAll() {
    for (TcpSocket socket = _listener.accept(); socket.valid(); socket = _listener.accept()) {
        // The acknowledged channel is in neither list and does not count towards the limit.
        if (_arriving.size() + _waiting.size() >= MaxConnections) {
            _callbacks.onFailure("more than " + std::to_string(MaxConnections) + " hosts at once", false);
            continue; // closed as it goes
        }
        _arriving.push_back(Arriving{std::move(socket), {}, Clock::now() + _firstPacketTimeout});
    }
}

// Loops until the packet is whole or the socket has nothing more for now; partial bytes stay in
// the entry for the next round. For a 12-byte init event request it asks for 8 bytes, learns the
// length, asks for 4 more and then hands over the 4-byte body.
bool PtpIpGreeter::_readFirstPacket(Arriving& arriving) {
    for (;;) {
        // The header first, then exactly the body it announces: later bytes belong to the session. A packet of
        // another type is read whole before it is refused, so that the refusal reaches the host before the close.
        size_t wanted = HeaderSize;
        if (arriving.bytes.size() >= HeaderSize) {
            ByteReader header(arriving.bytes);
            const uint32_t length = header.u32();
            const uint32_t type = header.u32();
            // The length sizes the buffer below, so it is bounded first. A value under the header
            // size would also make the count still to read wrap around.
            if (length < HeaderSize || length > MaxInitPacketLength) {
                _refuse(arriving.socket, Unspecified,
                        "a first packet of type " + std::to_string(type) + " and length " + std::to_string(length) +
                            " is no init request");
                return true;
            }
            wanted = length;
            if (arriving.bytes.size() == wanted) {
                if (type != InitCommandRequest && type != InitEventRequest) {
                    _refuse(arriving.socket, Unspecified,
                            "a first packet of type " + std::to_string(type) + " is no init request");
                } else {
                    // Only the socket is moved. The body still points into the entry's bytes,
                    // which live until the caller erases the entry after the true result.
                    _takeFirstPacket(std::move(arriving.socket), type,
                                     std::span<const uint8_t>(arriving.bytes).subspan(HeaderSize));
                }
                return true;
            }
        }
        const size_t have = arriving.bytes.size();
        // Grown to make room for the read, then trimmed to what came, so that the size is again
        // the number of bytes received.
        arriving.bytes.resize(wanted);
        const auto count = arriving.socket.readAvailable(arriving.bytes.data() + have, wanted - have);
        arriving.bytes.resize(have + count.value_or(0));
        if (!count) return false; // the rest has not come yet
        // At least one byte was asked for, since a complete packet is dealt with above; zero
        // therefore means that the host closed the connection.
        if (*count == 0) {
            _callbacks.onFailure("a connection closed before its init request", false);
            return true;
        }
    }
}

void PtpIpGreeter::_takeFirstPacket(TcpSocket socket, uint32_t type, std::span<const uint8_t> body) {
    ByteReader reader(body);
    if (type == InitCommandRequest) {
        std::string hostName;
        try {
            // The GUID and the version are read to step over them and to check that they are
            // there; the values are not used.
            reader.bytes(16); // the host's GUID
            hostName = readUtf16(reader);
            reader.u32(); // its protocol version
        } catch (const DecodeError& error) {
            _refuse(socket, Unspecified, std::string("init command request: ") + error.what());
            return;
        }
        _waiting.push_back(CommandChannel{std::move(socket), std::move(hostName)});
        return;
    }
    // The body must be exactly the u32 connection number; 3 or 5 bytes count as no number.
    const auto number = body.size() == 4 ? std::optional(reader.u32()) : std::nullopt;
    if (!number || !_acknowledged || *number != _acknowledged->connectionNumber) {
        _refuse(socket, RejectedInitiator,
                "event channel refused: no command channel waits for connection " +
                    (number ? std::to_string(*number) : "(no number in " + std::to_string(body.size()) + " bytes)"));
        return;
    }
    Acknowledged joined = std::move(*_acknowledged);
    // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
    _acknowledged.reset();
    {
        std::lock_guard lock(_mutex);
        // Set before the callback, so that a release from another thread as soon as the session is
        // handed over is not overwritten. The lock is dropped first, so a release during the
        // callback does not block on it.
        _busy = true;
    }
    _callbacks.onJoined(
        Joined{std::move(joined.channel.socket), std::move(socket), std::move(joined.channel.hostName), *number});
}

void PtpIpGreeter::_refuse(TcpSocket& socket, uint32_t reason, const std::string& why) {
    const auto failure = initFailure(static_cast<ptpip::FailureReason>(reason));
    // The result is ignored because the host may already be gone; the failure is reported either
    // way. The socket closes when its owner drops it after this call.
    socket.writeAll(failure.data(), failure.size());
    _callbacks.onFailure(why, true);
}

// Waiting hosts have no deadline, so with no connection arriving or acknowledged the result is
// empty.
std::optional<PtpIpGreeter::Clock::time_point> PtpIpGreeter::_nextDeadline() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point deadline) {
        if (!next || deadline < *next) next = deadline;
    };
    for (const auto& arriving : _arriving) consider(arriving.deadline);
    if (_acknowledged) consider(_acknowledged->deadline);
    return next;
}

} // namespace simcam
