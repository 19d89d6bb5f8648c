#pragma once

#include "connection/EventService.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/ServiceFactory.h"
#include "queue/ptp/Transport.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kavro_test {

// A transport whose peer is a script: `receive` hands out the bytes fed to it, in order and in whatever
// chunks are asked for, and `receiveSome` what is fed (or else the source's next piece), up to its capacity and
// `receiveAtMost`; `send` keeps every call's bytes. When the fed bytes run out, `receive` answers as
// `whenEmpty` says (the peer closed: 0; a time-out: -1 with EAGAIN). Failures of `send` are scripted by
// call number.
class ScriptedTransport : public libkavro::Transport {
public:
    struct Failure {
        int64_t result = -1;
        int error = 0;
    };

    void feed(std::span<const uint8_t> bytes);
    // A peer that talks longer than a test may hold in memory: once the fed bytes run out, `receive` serves the
    // pieces `source` makes, one at a time, until it makes an empty one.
    void feedFrom(std::function<std::vector<uint8_t>()> source);
    // How many bytes `receive` and `receiveSome` have handed out since the last reset.
    uint64_t bytesReceived() const;
    // How many calls of `receiveSome` handed out bytes since the last reset.
    size_t receiveSomeCalls() const;
    // Each `receiveSome` hands out at most `bytes`, as a peer whose bytes come in pieces (0: no limit).
    void receiveAtMost(size_t bytes);
    // Forgets everything fed, sent and scripted.
    void reset();
    void whenEmpty(Failure failure);
    // The `call`-th send (from 0) returns `failure` and sends nothing.
    void failSend(size_t call, Failure failure);

    std::vector<std::vector<uint8_t>> sent() const;
    std::optional<int64_t> receiveTimeoutMs() const;
    size_t unreadBytes() const;

    bool connect(int) override { return true; }
    void close() override {}
    void setReceiveTimeout(int64_t timeoutMs) override;
    int64_t send(const uint8_t* data, uint32_t length) override;
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override;
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override;

private:
    // Hands out up to `length` bytes: the fed ones, then pieces of the source; with `some`, only what one call finds
    // (the fed bytes, or else one piece). Answers as `receive` does.
    int64_t _receiveLocked(uint8_t* buffer, size_t length, bool some, std::ofstream* recorder);

    mutable std::mutex _mutex; // guards every member below; a leaf lock
    std::deque<uint8_t> _incoming;
    std::function<std::vector<uint8_t>()> _source;
    std::vector<uint8_t> _piece; // what `_source` made last, served from `_pieceAt`
    size_t _pieceAt = 0;
    uint64_t _received = 0;
    size_t _someCalls = 0;
    size_t _atMost = 0;
    Failure _empty{0, 0};
    std::vector<std::pair<size_t, Failure>> _sendFailures;
    std::vector<std::vector<uint8_t>> _sends;
    size_t _sendCalls = 0;
    std::optional<int64_t> _timeoutMs;
};

// A PTP connection as a connect would leave it, without the connect: a test attaches its channels (network
// road), or starts the services on a camera whose device info it set (either road).
class NetworkConnection : public libkavro::IPPTConnectionServiceImpl {
public:
    using IPPTConnectionServiceImpl::IPPTConnectionServiceImpl;

    void attach(std::shared_ptr<libkavro::Transport> command, std::shared_ptr<libkavro::Transport> event) {
        _commandTransport = std::move(command);
        _setEventTransport(std::move(event));
        _state = libkavro::ConnectionState::CONNECTED;
    }
    void setRequestDataPhaseFlag(bool on) { _requestDataPhaseFlag = on; }
    void setState(libkavro::ConnectionState state) { _state = state; }
    // The slots the connect fills with the setting service, as its face and as its vendor class (the vendor
    // services find it there); `Service` is the vendor class or one derived from it.
    template <typename Service>
    void setSettingService(const std::shared_ptr<Service>& service) {
        _publish(libkavro::CreatedSettingService(service, nullptr));
    }
    // The task queue alone (the keep-alive needs nothing more).
    void startQueue() { _startQueueService(); }
    // The task queue and the device-info service, as the connect makes them.
    void startQueueAndInfoService() { _startQueueAndInfoService(); }
    void setEventService(std::shared_ptr<libkavro::EventService> service) { _setEventService(std::move(service)); }
    void setCameraConfiguration(libkavro::CameraConfiguration configuration) {
        _setCameraConfiguration(std::move(configuration));
    }
    // Each time the keep-alive worker asks for a keep-alive, queued or found queued; set before the worker starts.
    std::function<void()> onKeepAliveAsked;
    void enqueueKeepAliveTask() override {
        if (onKeepAliveAsked) onKeepAliveAsked();
        IPPTConnectionServiceImpl::enqueueKeepAliveTask();
    }
};

} // namespace kavro_test
