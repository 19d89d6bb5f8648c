/*
 * Collects the parts of a PTP request through chained setters, which store without checking, and
 * turns them into an operation. Checking waits until build, so setters may be called in any order
 * before it. There the data-in limit is also worked out from the explicit setting and the
 * request's own length argument.
 */
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace libkavro {

namespace {

// The requests that name the most data-in bytes they take, and the argument that names them.
struct LengthArgument {
    IPPTOpCode code;
    // Zero-based position in the argument list, so 2 is the third argument.
    size_t index;
};
constexpr std::array<LengthArgument, 1> LengthArguments{{
    {IPPTOpCode::GetPartialObject, 2},
}};

} // namespace

std::shared_ptr<IPPTOperation> IPPTQOperationBuilder::build(std::shared_ptr<IPPTOperationConnection> connection) {
    if (_operationCode == IPPTOpCode{0x0000} || _operationCode == IPPTOpCode::Undefined) {
        throw std::invalid_argument("Must contain at minimum the 'operationCode' parameter");
    }
    std::optional<uint64_t> limit = _dataInLimit;
    for (const LengthArgument& entry : LengthArguments) {
        // The size check keeps a request with too few arguments from being read past its end; it
        // then adds no bound.
        if (entry.code != _operationCode || entry.index >= _arguments.size()) continue;
        const uint64_t asked = _arguments[entry.index];
        // With arguments {7, 0, 4096} and a set limit of 1000 the result is 1000; with no set
        // limit it is 4096.
        limit = limit ? std::min(*limit, asked) : asked;
    }
    // Only the connection is moved; the settings must stay in place for a later build.
    return std::make_shared<IPPTOperation>(std::move(connection), _id, _operationCode, _arguments, _payload,
                                           _disableLogging, _disableKeepaliveTimeout, _payloadFile,
                                           _socketReceiveTimeout, _secretData, limit);
}

IPPTQOperationBuilder& IPPTQOperationBuilder::operationCode(IPPTOpCode code) {
    _operationCode = code;
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::arguments(std::vector<uint32_t> arguments) {
    _arguments = std::move(arguments);
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::payload(std::vector<uint8_t> payload) {
    _payload = std::move(payload);
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::payloadFile(std::shared_ptr<std::ifstream> file) {
    _payloadFile = std::move(file);
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::socketReceiveTimeout(std::chrono::seconds timeout) {
    _socketReceiveTimeout = timeout;
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::secretData() {
    _secretData = true;
    // No setter turns this off again, so the order of calls does not matter.
    _disableLogging = true;
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::disableLogging() {
    _disableLogging = true;
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::disableKeepaliveTimeout() {
    _disableKeepaliveTimeout = true;
    return *this;
}

IPPTQOperationBuilder& IPPTQOperationBuilder::dataInLimit(uint64_t bytes) {
    _dataInLimit = bytes;
    return *this;
}

} // namespace libkavro
