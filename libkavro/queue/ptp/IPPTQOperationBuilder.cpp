#include "queue/ptp/IPPTQOperationBuilder.h"

#include <stdexcept>

namespace libkavro {

std::shared_ptr<IPPTOperation> IPPTQOperationBuilder::build(std::shared_ptr<IPPTOperationConnection> connection) {
    if (_operationCode == IPPTOpCode{0x0000} || _operationCode == IPPTOpCode::Undefined) {
        throw std::invalid_argument("Must contain at minimum the 'operationCode' parameter");
    }
    return std::make_shared<IPPTOperation>(std::move(connection), _id, _operationCode, _arguments, _payload,
                                           _disableLogging, _disableKeepaliveTimeout, _payloadFile,
                                           _socketReceiveTimeout, _secretData);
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

} // namespace libkavro
