/*
 * Serves one PTP/IP host at a time on behalf of a simulated camera. The greeter hands a pair of
 * joined channels to `_join`, which stores them as `_session`; the session thread then starts the
 * event reader, turns command packets into containers for the camera, and sends the camera's
 * packets back through a sink. When the command channel ends, that thread clears the session,
 * joins the reader, ends the camera's session and releases the greeter. `_mutex` guards the shared
 * state, and `_changed` wakes whoever waits for a new session, packet, rate or the stop.
 */
#include "simcam/PtpIpServer.h"

#include <optional>

#include <sys/socket.h>

#include "simcam/CommandChannelSink.h"
#include "simcam/PtpIpWire.h"

namespace simcam {

namespace {

using namespace ptpip;

} // namespace

struct PtpIpServer::Session {
    TcpSocket command;
    TcpSocket event;
    std::string hostName;
    bool taken = false; // by the session thread; guarded by the server's `_mutex`
    std::thread eventReader;

    // Ends both channels but keeps the sockets in place, so threads still using them see their
    // calls fail.
    void shutdown() const {
        command.shutdown();
        event.shutdown();
    }
};

PtpIpServer::PtpIpServer(std::shared_ptr<Camera> camera, Options options)
    : _camera(std::move(camera)), _options(std::move(options)) {
    TcpSocket listener = TcpSocket::listenOnLoopback(_options.port);
    // Read before the listener moves into the greeter; with port 0 this is the only way to learn
    // the chosen port.
    _port = listener.localPort();
    PtpIpGreeter::Callbacks callbacks;
    // Body of the ack: number, 16-byte GUID, name, version. With the name "simcam" that is 4 + 16
    // + 14 + 4 = 38 bytes, so a packet of 46.
    callbacks.ack = [this](uint32_t connectionNumber) {
        ByteWriter ack;
        ack.u32(connectionNumber).bytes(_options.guid);
        writeUtf16(ack, _options.friendlyName);
        ack.u32(ProtocolVersion);
        std::vector<uint8_t> bytes = packet(InitCommandAck, ack.data());
        return _options.initCommandAck ? _options.initCommandAck(std::move(bytes)) : bytes;
    };
    callbacks.onJoined = [this](PtpIpGreeter::Joined joined) { _join(std::move(joined)); };
    callbacks.onFailure = [this](const std::string& why, bool hostFault) {
        if (hostFault) _recordError(why);
        _notify(Notice::Kind::HANDSHAKE_FAILED, why);
    };
    _greeter = std::make_unique<PtpIpGreeter>(
        std::move(listener), _options.connectionNumber,
        PtpIpGreeter::Timeouts{_options.firstPacketTimeout, _options.eventChannelTimeout}, std::move(callbacks));
    _outlet = _camera->openOutlet([this](const Container& event) { _sendEvent(event); }, [this] { dropSession(); });
    // After the greeter, which it releases; a host that joins before it starts waits in `_session`.
    _sessionThread = std::thread(&PtpIpServer::_serveSessions, this);
}

PtpIpServer::~PtpIpServer() {
    {
        // `_stopping` is set under the lock so that the session thread cannot miss it between
        // testing its condition and going to sleep.
        std::lock_guard lock(_mutex);
        _stopping = true;
        if (_session) _session->shutdown(); // a blocked event write returns
    }
    _changed.notify_all();
    // The order matters: the session thread calls `_greeter->release()`, so the greeter must
    // outlive it. A `_join` that still arrives before the greeter is gone sees `_stopping` and
    // returns.
    _sessionThread.join();
    _camera->closeOutlet(_outlet);
    _greeter.reset();
}

bool PtpIpServer::hasSession() const {
    std::lock_guard lock(_mutex);
    return _session != nullptr;
}

bool PtpIpServer::waitForSession(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // True may come before the init event ack is written, but an event-channel send made then
    // still waits for `_eventWriteMutex` and follows the ack.
    return _changed.wait_for(lock, timeout, [this] { return _session != nullptr; });
}

std::string PtpIpServer::hostName() const {
    std::lock_guard lock(_mutex);
    return _hostName;
}

bool PtpIpServer::sendProbeRequest() { return sendOnEventChannel({packet(ProbeRequest)}); }

void PtpIpServer::setEventChannelTimeout(std::chrono::milliseconds timeout) {
    _greeter->setEventChannelTimeout(timeout);
}

void PtpIpServer::setCommandPacketFilter(PacketFilter filter) {
    std::lock_guard lock(_mutex);
    // `_runCommandChannel` copies the filter for each batch, so a batch already going out keeps
    // the old one.
    _filter = std::move(filter);
}

void PtpIpServer::setCommandReadRate(uint64_t bytesPerSecond) {
    {
        std::lock_guard lock(_mutex);
        _commandReadRate = bytesPerSecond;
    }
    // Wakes a paced wait in `_runCommandChannel`, which would otherwise sleep out the old rate.
    _changed.notify_all();
}

void PtpIpServer::setCommandReceiveBuffer(int bytes) {
    std::lock_guard lock(_mutex);
    _commandReceiveBuffer = bytes;
    // With 0 the running session keeps the buffer it has; only later ones get the system's own.
    if (_session && bytes > 0) {
        ::setsockopt(_session->command.descriptor(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

uint64_t PtpIpServer::commandBytesTaken() const {
    std::lock_guard lock(_mutex);
    return _commandBytesTaken;
}

void PtpIpServer::dropSession() {
    std::lock_guard lock(_mutex);
    // Only shuts the channels down. The session thread clears `_session` once its read fails, so
    // `hasSession()` can stay true for a moment.
    if (_session) _session->shutdown();
}

std::vector<std::vector<uint8_t>> PtpIpServer::eventChannelPackets() const {
    std::lock_guard lock(_mutex);
    return _eventPackets;
}

bool PtpIpServer::waitForEventChannelPackets(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // Packets pile up across sessions, so `count` includes those of earlier hosts.
    return _changed.wait_for(lock, timeout, [&] { return _eventPackets.size() >= count; });
}

std::vector<std::string> PtpIpServer::errors() const {
    std::lock_guard lock(_mutex);
    return _errors;
}

// On the greeter's thread. The session is in place before the host reads its init event ack, and no event raised
// from then on is lost or goes out before that ack.
void PtpIpServer::_join(PtpIpGreeter::Joined joined) {
    // Held until the ack is written: a sender can find the session as soon as `_mutex` is
    // released, but has to wait here for its turn.
    std::lock_guard write(_eventWriteMutex);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return;
        session = std::make_shared<Session>();
        session->command = std::move(joined.command);
        session->event = std::move(joined.event);
        // Copied, since the next line moves the name away: the session needs it for its closing
        // notice, the server for `hostName()` after the session.
        session->hostName = joined.hostName;
        _hostName = std::move(joined.hostName);
        _commandBytesTaken = 0;
        if (_commandReceiveBuffer > 0) {
            ::setsockopt(session->command.descriptor(), SOL_SOCKET, SO_RCVBUF, &_commandReceiveBuffer,
                         sizeof _commandReceiveBuffer);
        }
        _session = session;
    }
    _changed.notify_all();
    std::vector<uint8_t> ack = packet(InitEventAck);
    if (_options.initEventAck) ack = _options.initEventAck(std::move(ack));
    session->event.writeAll(ack.data(), ack.size()); // a host gone meanwhile ends the session as it is served
}

void PtpIpServer::_serveSessions() {
    for (;;) {
        std::shared_ptr<Session> session;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return _stopping || (_session && !_session->taken); });
            if (_stopping) return;
            // This reference keeps the session alive after `_session.reset()`, until the reader is
            // joined and the closing notice is sent.
            session = _session;
            session->taken = true;
        }
        _notify(Notice::Kind::SESSION_OPENED, session->hostName);
        session->eventReader = std::thread(&PtpIpServer::_readEventChannel, this, std::ref(*session));
        _runCommandChannel(*session);
        {
            std::lock_guard lock(_mutex);
            // Also unblocks the event reader when only the command channel has closed; without it
            // the join below could wait forever.
            session->shutdown();
            _session.reset();
        }
        _changed.notify_all();
        session->eventReader.join();
        _camera->endSession(); // before the next host is acknowledged
        _notify(Notice::Kind::SESSION_CLOSED, session->hostName);
        _greeter->release();
    }
}

// Returns when the channel closes or its framing breaks. A packet that is framed well but decodes
// badly is only recorded, and the loop goes on with the next.
void PtpIpServer::_runCommandChannel(Session& session) {
    CommandChannelSink sink([this, &session](const PacketBatch& batch, std::chrono::milliseconds gap) {
        PacketFilter filter;
        {
            std::lock_guard lock(_mutex);
            filter = _filter;
        }
        // With nothing to rewrite or slow down, the whole batch goes out in one write; otherwise
        // each packet is assembled first, as a filter takes whole packets.
        if (!filter && gap.count() == 0) {
            session.command.writeAll(batch.slices());
            return;
        }
        for (size_t index = 0; index < batch.packets(); ++index) {
            std::vector<uint8_t> bytes;
            for (const auto slice : batch.packet(index)) bytes.insert(bytes.end(), slice.begin(), slice.end());
            if (filter) bytes = filter(std::move(bytes));
            if (gap.count() == 0) {
                if (!session.command.writeAll(bytes.data(), bytes.size())) return;
                continue;
            }
            // A trickle: a dropped session fails the next write, so the camera stops within one gap.
            for (size_t i = 0; i < bytes.size(); ++i) {
                // The gap falls between the bytes of a packet, not before its first: 12 bytes at
                // 10 ms take at least 110 ms.
                if (i > 0) std::this_thread::sleep_for(gap);
                if (!session.command.writeAll(&bytes[i], 1)) return;
            }
        }
    });
    struct DataOut {
        uint32_t transactionId = 0;
        uint64_t total = 0;
        std::vector<uint8_t> bytes;
    };
    std::optional<Request> request; // the last request; its data-out phase may follow
    std::optional<DataOut> dataOut;
    // Needs both `request` and `dataOut`. Start data is accepted only for the last request, and a
    // new request drops an open data phase, so the two belong together.
    const auto deliver = [&] {
        _camera->receive(Container::data(request->code, dataOut->transactionId, std::move(dataOut->bytes)).encode(),
                         sink);
        dataOut.reset();
    };

    PacketReader packets(session.command);
    // A paced camera takes each packet no sooner than its rate allows since pacing began.
    uint64_t pacedRate = 0;
    uint64_t pacedBytes = 0;
    auto pacedSince = std::chrono::steady_clock::now();
    for (;;) {
        std::string error;
        const auto received = packets.read(error);
        if (!received) {
            if (!error.empty()) _recordError(error);
            return;
        }
        {
            std::unique_lock lock(_mutex);
            // A new rate counts from now; bytes taken at the old one would distort its deadlines.
            if (_commandReadRate != pacedRate) {
                pacedRate = _commandReadRate;
                pacedBytes = 0;
                pacedSince = std::chrono::steady_clock::now();
            }
            if (pacedRate > 0) {
                // The header's 8 bytes count too. At 1000 bytes a second, two packets with bodies
                // of 492 are due 500 ms and 1000 ms after pacing began. Deadlines run from that
                // start, so time the host spends idle lets later packets through sooner.
                pacedBytes += 8 + received->body.size();
                // A new rate, or the server's end, cuts the wait short.
                _changed.wait_until(lock, pacedSince + std::chrono::microseconds(pacedBytes * 1'000'000 / pacedRate),
                                    [&] { return _stopping || _commandReadRate != pacedRate; });
            }
            // Counted after the wait, so a packet held back by pacing does not show yet, and
            // before decoding, so a refused one does.
            _commandBytesTaken += 8 + received->body.size();
        }
        try {
            ByteReader reader(received->body);
            switch (received->type) {
            case OperationRequest: {
                reader.u32(); // data-phase information: the camera knows which operations take data
                // Braces evaluate their items from left to right, which makes the code come off
                // the reader before the transaction ID.
                Request next{reader.u16(), reader.u32(), {}, {}};
                // At most five parameters of 4 bytes: 8 remaining bytes give two, while 6 or 24
                // are refused and leave the previous request in force.
                if (reader.remaining() % 4 != 0 || reader.remaining() > 20)
                    throw DecodeError("operation request with a partial or sixth parameter");
                while (reader.remaining() > 0) next.params.push_back(reader.u32());
                request = next;
                dataOut.reset();
                _camera->receive(Container::command(next.code, next.transactionId, next.params).encode(), sink);
                break;
            }
            case StartData: {
                const uint32_t transactionId = reader.u32();
                const uint64_t total = reader.u64();
                if (!request || request->transactionId != transactionId)
                    throw DecodeError("start data without its request");
                dataOut = DataOut{transactionId, total, {}};
                if (total == 0) deliver();
                break;
            }
            case Data:
            case EndData: {
                const uint32_t transactionId = reader.u32();
                if (!dataOut || dataOut->transactionId != transactionId)
                    throw DecodeError("data without its start data");
                const auto piece = reader.bytes(reader.remaining());
                // Tested before anything is added: with 10 announced and 6 held, a piece of 5 is
                // refused and the 6 stay, so a piece of 4 still fits.
                if (dataOut->bytes.size() + piece.size() > dataOut->total)
                    throw DecodeError("more data than the start data announced");
                dataOut->bytes.insert(dataOut->bytes.end(), piece.begin(), piece.end());
                if (received->type == EndData) deliver();
                break;
            }
            default:
                throw DecodeError("unexpected packet type " + std::to_string(received->type) +
                                  " on the command channel");
            }
        } catch (const DecodeError& decodeError) {
            _recordError(decodeError.what());
        }
    }
}

// Runs on its own thread for one session. Closing and broken framing both end the loop; the
// shutdown at the end then makes the command channel's read return too, unless the options keep
// that channel going.
void PtpIpServer::_readEventChannel(Session& session) {
    for (;;) {
        std::string error;
        const auto received = readPacket(session.event, error);
        if (!received) {
            if (!error.empty()) _recordError(error);
            break;
        }
        {
            std::lock_guard lock(_mutex);
            _eventPackets.push_back(received->whole());
        }
        _changed.notify_all();
    }
    if (_options.endSessionWithEventChannel) session.shutdown(); // a host that closes its event channel ends it
}

// The result is ignored: an event raised without a session is dropped.
void PtpIpServer::_sendEvent(const Container& event) {
    ByteWriter body;
    body.u16(event.code).u32(event.transactionId).bytes(event.payload);
    sendOnEventChannel({packet(EventPacket, body.data())});
}

bool PtpIpServer::sendOnEventChannel(const std::vector<std::vector<uint8_t>>& pieces, std::chrono::milliseconds pause) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(_mutex);
        if (!_session) return false;
        session = _session;
    }
    // Taken only after `_mutex` is released, which keeps the lock order. Holding it through the
    // pauses makes events wait for the last piece.
    std::lock_guard write(_eventWriteMutex);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        if (!session->event.writeAll(pieces[i].data(), pieces[i].size())) return false;
    }
    return true;
}

// Locks `_mutex` itself, so a caller must not hold it.
void PtpIpServer::_recordError(std::string error) {
    std::lock_guard lock(_mutex);
    _errors.push_back(std::move(error));
}

// Called without `_mutex`, so that the callback may use the server's own members.
void PtpIpServer::_notify(Notice::Kind kind, const std::string& text) const {
    if (_options.onNotice) _options.onNotice(Notice{kind, text});
}

} // namespace simcam
