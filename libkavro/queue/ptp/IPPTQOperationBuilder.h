#pragma once

#include "foundation/IPPTCodeNames.h"
#include "queue/ptp/IPPTOperation.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace libkavro {

// The fluent half of an operation builder: the command id, and `build`. `B` is the concrete builder, which
// every setter returns so that calls chain; `O` the operation it builds.
template <typename B, typename O>
class QOperationBuilder {
public:
    virtual ~QOperationBuilder() = default;

    virtual B& id(uint64_t id) {
        _id = id;
        return static_cast<B&>(*this);
    }
    virtual std::shared_ptr<O> build(std::shared_ptr<IPPTOperationConnection> connection) = 0;

protected:
    uint64_t _id = 0;
};

// The one way to make a PTP transaction: set the operation code and whatever else the request needs, then
// `build` it for a connection. The builder keeps its settings, so `build` may be called again for another,
// independent operation with the same request. Every setter replaces what was set before.
class IPPTQOperationBuilder : public QOperationBuilder<IPPTQOperationBuilder, IPPTOperation> {
public:
    // Throws std::invalid_argument "Must contain at minimum the 'operationCode' parameter" while the code is
    // 0x0000 or 0x1000 (Undefined).
    std::shared_ptr<IPPTOperation> build(std::shared_ptr<IPPTOperationConnection> connection) override;

    virtual IPPTQOperationBuilder& operationCode(IPPTOpCode code);
    // At most five parameters fit a request; the builder passes what it is given.
    virtual IPPTQOperationBuilder& arguments(std::vector<uint32_t> arguments);
    virtual IPPTQOperationBuilder& payload(std::vector<uint8_t> payload);
    // The data-out phase, read from the stream's beginning to its end: in chunks on the network road, whole on
    // USB, where the transport takes whole data phases.
    virtual IPPTQOperationBuilder& payloadFile(std::shared_ptr<std::ifstream> file);
    virtual IPPTQOperationBuilder& socketReceiveTimeout(std::chrono::seconds timeout);
    virtual IPPTQOperationBuilder& disableLogging();
    // The response carries secrets (credentials): implies `disableLogging`, and protocol recording passes it by.
    virtual IPPTQOperationBuilder& secretData();
    virtual IPPTQOperationBuilder& disableKeepaliveTimeout();
    // The most data-in bytes the request asks for (a thumbnail's bound); a request that names its length in an
    // argument (GetPartialObject) is bounded by it without this, and by the smaller of the two with it.
    virtual IPPTQOperationBuilder& dataInLimit(uint64_t bytes);

private:
    IPPTOpCode _operationCode = IPPTOpCode::Undefined;
    std::vector<uint32_t> _arguments;
    std::vector<uint8_t> _payload;
    bool _disableLogging = false;
    bool _secretData = false;
    bool _disableKeepaliveTimeout = false;
    std::shared_ptr<std::ifstream> _payloadFile;
    std::optional<std::chrono::seconds> _socketReceiveTimeout;
    std::optional<uint64_t> _dataInLimit;
};

} // namespace libkavro
