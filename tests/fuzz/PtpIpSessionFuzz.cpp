// The stateful twin of PtpIpResponseFuzz: a whole network session from the fuzzer's bytes. The camera's side of
// the command channel (the init command ack, then the answers to a few transactions) and of the event channel (the
// init event ack, then events, probes and whatever else) comes from the input. Whatever it holds, the handshake
// ends, every transaction ends with one result, the event thread's loop ends with its channel, nothing is read past
// a buffer, and no data phase holds more than the input carried.
#include "connection/IPPTConnectionServiceImpl.h"
#include "media/IPPTEventServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

using namespace libkavro;

namespace {

// One channel's camera side: its part of the input, then a closed channel. Sends always succeed.
class SessionInputTransport final : public Transport {
public:
    explicit SessionInputTransport(std::span<const uint8_t> input) : _input(input) {}

    bool connect(int) override { return true; }
    void close() override {}
    void setReceiveTimeout(int64_t) override {}
    int64_t send(const uint8_t*, uint32_t length) override { return length; }
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream*) override {
        const size_t count = std::min<size_t>(length, _input.size() - _position);
        if (count > 0) std::memcpy(buffer, _input.data() + _position, count);
        _position += count;
        errno = 0;
        return static_cast<int64_t>(count);
    }
    // What has arrived: a piece as long as the byte at the read position says (1 to 256 bytes), so that packets
    // straddle receives wherever the fuzzer puts them.
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override {
        const uint32_t piece = _position < _input.size() ? 1u + _input[_position] : 1u;
        return receive(buffer, std::min(capacity, piece), nullptr);
    }

private:
    const std::span<const uint8_t> _input;
    size_t _position = 0;
};

class SessionInputFactory final : public TransportFactory {
public:
    explicit SessionInputFactory(std::shared_ptr<Transport> event) : _event(std::move(event)) {}
    std::shared_ptr<Transport> create(const std::string&, int) override { return _event; }

private:
    const std::shared_ptr<Transport> _event;
};

class SessionConnection final : public IPPTConnectionServiceImpl {
public:
    using IPPTConnectionServiceImpl::IPPTConnectionServiceImpl;

    bool handshake(const std::shared_ptr<Transport>& command) {
        if (_initialisePtpIp(*command)) return false;
        _commandTransport = command;
        _state = ConnectionState::CONNECTED;
        return true;
    }
};

// The event thread's loop, run on the calling thread; no services, so events are read and dropped.
class SessionEventService final : public IPPTEventServiceImpl {
public:
    using IPPTEventServiceImpl::IPPTEventServiceImpl;
    void run() { eventSink(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A Device Busy answer is retried after half a second, up to twenty times: too slow to fuzz.
    static constexpr uint8_t busy[] = {0x19, 0x20};
    if (std::search(data, data + size, busy, busy + 2) != data + size) return 0;
    if (size < 2) return 0;
    // The first two bytes say how much of the rest the event channel gets; the command channel takes what is left.
    const std::span<const uint8_t> input(data + 2, size - 2);
    const size_t eventSize = std::min<size_t>(input.size(), size_t{data[0]} | size_t{data[1]} << 8);
    const auto event = std::make_shared<SessionInputTransport>(input.first(eventSize));
    const auto command = std::make_shared<SessionInputTransport>(input.subspan(eventSize));

    Dependencies dependencies;
    dependencies.transportFactory = std::make_shared<SessionInputFactory>(event);
    dependencies.timing.eventReceiveTimeout = std::chrono::milliseconds(1);
    const auto connection = std::make_shared<SessionConnection>(dependencies);
    if (!connection->handshake(command)) return 0;

    constexpr IPPTOpCode operations[] = {IPPTOpCode::GetDeviceInfo, IPPTOpCode::OpenSession, IPPTOpCode::GetObject,
                                         IPPTOpCode::GetDevicePropDesc};
    for (const IPPTOpCode code : operations) {
        if (connection->getConnectionState() != ConnectionState::CONNECTED) break;
        const auto result =
            IPPTQOperationBuilder().operationCode(code).arguments({1}).build(connection)->executeTyped();
        if (!result) std::abort();
        if (result->status == QCommandResult::Status::FAILED) {
            if (!result->getFailedData()) std::abort();
        } else if (result->status != QCommandResult::Status::SUCCESS || result->getSucceededData()->size() > size) {
            std::abort();
        }
    }

    SessionEventService events(dependencies, event, nullptr, nullptr, nullptr, connection, nullptr, nullptr);
    events.run();
    return 0;
}
