#include "simcam/PtpIpServer.h"

#include <optional>

namespace simcam {

namespace {

// PTP/IP packet types.
enum PacketType : uint32_t {
    InitCommandRequest = 1,
    InitCommandAck = 2,
    InitEventRequest = 3,
    InitEventAck = 4,
    InitFailure = 5,
    OperationRequest = 6,
    OperationResponse = 7,
    EventPacket = 8,
    StartData = 9,
    Data = 10,
    Cancel = 11,
    EndData = 12,
    ProbeRequest = 13,
    ProbeResponse = 14,
};

constexpr size_t HeaderSize = 8;
// Longer packets break the framing as far as this camera is concerned.
constexpr uint32_t MaxPacketLength = 1 << 20;
constexpr uint32_t ProtocolVersion = 0x00010000;
// Why an event channel was refused (the host's connection number did not match).
constexpr uint32_t RejectedConnection = 1;
// The total of a data phase whose length is not known.
constexpr uint64_t UnknownLength = UINT64_MAX;
// Data-in goes out in packets of at most this many bytes, as cameras commonly send it.
constexpr size_t MaxDataPacket = 32 * 1024;

struct Packet {
    uint32_t type = 0;
    std::vector<uint8_t> body;

    std::vector<uint8_t> whole() const {
        ByteWriter writer;
        writer.u32(static_cast<uint32_t>(HeaderSize + body.size())).u32(type).bytes(body);
        return writer.take();
    }
};

std::vector<uint8_t> packet(uint32_t type, std::span<const uint8_t> body = {}) {
    return Packet{type, std::vector<uint8_t>(body.begin(), body.end())}.whole();
}

// The next whole packet; empty when the channel closed, with `error` set when its bytes broke the framing.
std::optional<Packet> readPacket(const TcpSocket& socket, std::string& error) {
    uint8_t head[HeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    ByteReader reader(head);
    const uint32_t length = reader.u32();
    Packet packet{reader.u32(), {}};
    if (length < HeaderSize || length > MaxPacketLength) {
        error = "packet of type " + std::to_string(packet.type) + " with length " + std::to_string(length) +
                " breaks the framing";
        return std::nullopt;
    }
    packet.body.resize(length - HeaderSize);
    if (!socket.readExactly(packet.body.data(), packet.body.size())) return std::nullopt;
    return packet;
}

void writeUtf16(ByteWriter& writer, const std::string& ascii) {
    for (unsigned char c : ascii) writer.u16(c);
    writer.u16(0);
}

std::string readUtf16(ByteReader& reader) {
    std::string text;
    for (uint16_t unit = reader.u16(); unit != 0; unit = reader.u16())
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return text;
}

// Turns the camera's answer to one request into command-channel packets as it arrives: a data-in phase as
// start data, data packets of at most MaxDataPacket bytes and a closing end-data packet (up to one packet's
// worth is held back until the end is known), then the response.
class CommandChannelSink final : public ContainerSink {
public:
    explicit CommandChannelSink(std::function<void(std::vector<uint8_t>)> send) : _send(std::move(send)) {}

    void begin(const ContainerHeader& header) override {
        _header = header;
        _payload.clear();
        if (header.type == ContainerType::DATA) {
            ByteWriter body;
            body.u32(header.transactionId).u64(header.payloadSize().value_or(UnknownLength));
            _send(packet(StartData, body.data()));
        }
    }

    void write(std::span<const uint8_t> piece) override {
        if (_header.type != ContainerType::DATA) {
            _payload.insert(_payload.end(), piece.begin(), piece.end());
            return;
        }
        _payload.insert(_payload.end(), piece.begin(), piece.end());
        size_t sent = 0;
        while (_payload.size() - sent > MaxDataPacket) {
            _send(_dataPacket(Data, std::span<const uint8_t>(_payload).subspan(sent, MaxDataPacket)));
            sent += MaxDataPacket;
        }
        _payload.erase(_payload.begin(), _payload.begin() + static_cast<std::ptrdiff_t>(sent));
    }

    void end() override {
        if (_header.type == ContainerType::DATA) {
            _send(_dataPacket(EndData, _payload));
        } else if (_header.type == ContainerType::RESPONSE) {
            ByteWriter body;
            body.u16(_header.code).u32(_header.transactionId).bytes(_payload);
            _send(packet(OperationResponse, body.data()));
        }
    }

private:
    std::vector<uint8_t> _dataPacket(uint32_t type, std::span<const uint8_t> data) const {
        ByteWriter body;
        body.u32(_header.transactionId).bytes(data);
        return packet(type, body.data());
    }

    std::function<void(std::vector<uint8_t>)> _send;
    ContainerHeader _header;
    // The response's parameters, or the data not yet sent.
    std::vector<uint8_t> _payload;
};

} // namespace

struct PtpIpServer::Session {
    TcpSocket command;
    TcpSocket event; // set under the server's `_mutex` during the handshake
    bool ready = false;
    std::thread eventReader;

    void shutdown() const {
        command.shutdown();
        event.shutdown();
    }
};

PtpIpServer::PtpIpServer(std::shared_ptr<Camera> camera, Options options)
    : _camera(std::move(camera)), _options(std::move(options)), _listener(TcpSocket::listenOnLoopback()) {
    _port = _listener.localPort();
    _camera->setEventFunction([this](const Container& event) { _sendEvent(event); });
    _camera->setUnplugFunction([this] { dropSession(); });
    _acceptThread = std::thread(&PtpIpServer::_acceptLoop, this);
}

PtpIpServer::~PtpIpServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        if (_session) _session->shutdown();
    }
    _listener.shutdown();
    _camera->setEventFunction(nullptr);
    _camera->setUnplugFunction(nullptr);
    _acceptThread.join();
}

bool PtpIpServer::hasSession() const {
    std::lock_guard lock(_mutex);
    return _session && _session->ready;
}

bool PtpIpServer::waitForSession(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _session && _session->ready; });
}

std::string PtpIpServer::hostName() const {
    std::lock_guard lock(_mutex);
    return _hostName;
}

bool PtpIpServer::sendProbeRequest() { return sendOnEventChannel({packet(ProbeRequest)}); }

void PtpIpServer::setCommandPacketFilter(PacketFilter filter) {
    std::lock_guard lock(_mutex);
    _filter = std::move(filter);
}

void PtpIpServer::dropSession() {
    std::lock_guard lock(_mutex);
    if (_session) _session->shutdown();
}

std::vector<std::vector<uint8_t>> PtpIpServer::eventChannelPackets() const {
    std::lock_guard lock(_mutex);
    return _eventPackets;
}

bool PtpIpServer::waitForEventChannelPackets(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _eventPackets.size() >= count; });
}

std::vector<std::string> PtpIpServer::errors() const {
    std::lock_guard lock(_mutex);
    return _errors;
}

void PtpIpServer::_acceptLoop() {
    for (;;) {
        auto session = std::make_shared<Session>();
        session->command = _listener.accept();
        if (!session->command.valid()) return; // the listener was shut down
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
            _session = session;
        }
        if (_handshake(*session)) {
            session->eventReader = std::thread(&PtpIpServer::_readEventChannel, this, std::ref(*session));
            _runCommandChannel(*session);
        }
        {
            std::lock_guard lock(_mutex);
            session->shutdown();
            _session.reset();
        }
        _changed.notify_all();
        if (session->eventReader.joinable()) session->eventReader.join();
    }
}

bool PtpIpServer::_handshake(Session& session) {
    std::string error;
    const auto request = readPacket(session.command, error);
    if (!request || request->type != InitCommandRequest) {
        _recordError(request ? "expected an init command request, got type " + std::to_string(request->type)
                             : "no init command request");
        return false;
    }
    try {
        ByteReader reader(request->body);
        reader.bytes(16); // the host's GUID
        std::string name = readUtf16(reader);
        reader.u32(); // its protocol version
        std::lock_guard lock(_mutex);
        _hostName = std::move(name);
    } catch (const DecodeError& decodeError) {
        _recordError(std::string("init command request: ") + decodeError.what());
        return false;
    }
    ByteWriter ack;
    ack.u32(_options.connectionNumber).bytes(_options.guid);
    writeUtf16(ack, _options.friendlyName);
    ack.u32(ProtocolVersion);
    std::vector<uint8_t> ackPacket = packet(InitCommandAck, ack.data());
    if (_options.initCommandAck) ackPacket = _options.initCommandAck(std::move(ackPacket));
    if (!session.command.writeAll(ackPacket.data(), ackPacket.size())) return false;

    TcpSocket event = _listener.accept();
    if (!event.valid()) return false;
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return false;
        session.event = std::move(event);
    }
    const auto eventRequest = readPacket(session.event, error);
    ByteReader number(eventRequest ? std::span<const uint8_t>(eventRequest->body) : std::span<const uint8_t>());
    if (!eventRequest || eventRequest->type != InitEventRequest || eventRequest->body.size() != 4 ||
        number.u32() != _options.connectionNumber) {
        _recordError("event channel refused: no init event request with connection number " +
                     std::to_string(_options.connectionNumber));
        ByteWriter reason;
        reason.u32(RejectedConnection);
        const auto failure = packet(InitFailure, reason.data());
        session.event.writeAll(failure.data(), failure.size());
        return false;
    }
    const auto eventAck = packet(InitEventAck);
    if (!session.event.writeAll(eventAck.data(), eventAck.size())) return false;
    {
        std::lock_guard lock(_mutex);
        session.ready = true;
    }
    _changed.notify_all();
    return true;
}

void PtpIpServer::_runCommandChannel(Session& session) {
    CommandChannelSink sink([this, &session](std::vector<uint8_t> bytes) {
        PacketFilter filter;
        {
            std::lock_guard lock(_mutex);
            filter = _filter;
        }
        if (filter) bytes = filter(std::move(bytes));
        session.command.writeAll(bytes.data(), bytes.size());
    });
    struct DataOut {
        uint32_t transactionId = 0;
        uint64_t total = 0;
        std::vector<uint8_t> bytes;
    };
    std::optional<Request> request; // the last request; its data-out phase may follow
    std::optional<DataOut> dataOut;
    const auto deliver = [&] {
        _camera->receive(Container::data(request->code, dataOut->transactionId, std::move(dataOut->bytes)).encode(),
                         sink);
        dataOut.reset();
    };

    for (;;) {
        std::string error;
        const auto received = readPacket(session.command, error);
        if (!received) {
            if (!error.empty()) _recordError(error);
            return;
        }
        try {
            ByteReader reader(received->body);
            switch (received->type) {
            case OperationRequest: {
                reader.u32(); // data-phase information: the camera knows which operations take data
                Request next{reader.u16(), reader.u32(), {}, {}};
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
    session.shutdown(); // a host that closes its event channel ends the session
}

void PtpIpServer::_sendEvent(const Container& event) {
    ByteWriter body;
    body.u16(event.code).u32(event.transactionId).bytes(event.payload);
    sendOnEventChannel({packet(EventPacket, body.data())});
}

bool PtpIpServer::sendOnEventChannel(const std::vector<std::vector<uint8_t>>& pieces, std::chrono::milliseconds pause) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(_mutex);
        if (!_session || !_session->ready) return false;
        session = _session;
    }
    std::lock_guard write(_eventWriteMutex);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        if (!session->event.writeAll(pieces[i].data(), pieces[i].size())) return false;
    }
    return true;
}

void PtpIpServer::_recordError(std::string error) {
    std::lock_guard lock(_mutex);
    _errors.push_back(std::move(error));
}

} // namespace simcam
