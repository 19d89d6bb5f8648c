// Whatever a camera sends on the command channel, a network-road transaction ends with one result: the data,
// a refusal, or a failure; it never reads past a buffer and never hangs.
#include "connection/IPPTConnectionServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

using namespace libkavro;

namespace {

// The camera's side: the fuzz input, then a closed channel. Sends always succeed.
class InputTransport final : public Transport {
public:
    explicit InputTransport(std::span<const uint8_t> input) : input(input) {}

    bool connect(int) override { return true; }
    void close() override {}
    void setReceiveTimeout(int64_t) override {}
    int64_t send(const uint8_t*, uint32_t length) override { return length; }
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream*) override {
        const size_t count = std::min<size_t>(length, input.size() - position);
        if (count > 0) std::memcpy(buffer, input.data() + position, count);
        position += count;
        errno = 0;
        return static_cast<int64_t>(count);
    }
    // What has arrived: a piece as long as the byte at the read position says (1 to 256 bytes), so that packets
    // straddle receives wherever the fuzzer puts them.
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override {
        const uint32_t piece = position < input.size() ? 1u + input[position] : 1u;
        return receive(buffer, std::min(capacity, piece), nullptr);
    }

private:
    std::span<const uint8_t> input;
    size_t position = 0;
};

class FuzzConnection final : public IPPTConnectionServiceImpl {
public:
    explicit FuzzConnection(std::shared_ptr<Transport> channel) : IPPTConnectionServiceImpl(Dependencies{}) {
        _commandTransport = std::move(channel);
        _state = ConnectionState::CONNECTED;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A Device Busy answer is retried after half a second, up to twenty times: too slow to fuzz.
    static constexpr uint8_t busy[] = {0x19, 0x20};
    if (std::search(data, data + size, busy, busy + 2) != data + size) return 0;

    auto connection =
        std::make_shared<FuzzConnection>(std::make_shared<InputTransport>(std::span<const uint8_t>(data, size)));
    const auto result =
        IPPTQOperationBuilder().operationCode(IPPTOpCode::GetObject).arguments({1}).build(connection)->executeTyped();
    if (!result) std::abort();
    if (result->status == QCommandResult::Status::FAILED) {
        if (!result->getFailedData()) std::abort();
    } else if (result->status != QCommandResult::Status::SUCCESS || result->getSucceededData()->size() > size) {
        std::abort();
    }
    return 0;
}
