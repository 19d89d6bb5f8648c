#include "connection/IPPTConnectionServiceImpl.h"

namespace libkavro {

IPPTConnectionServiceImpl::IPPTConnectionServiceImpl(Dependencies dependencies)
    : ConnectionServiceImpl(std::move(dependencies)) {}

std::shared_ptr<Transport> IPPTConnectionServiceImpl::getCommandTransport() { return _commandTransport; }

uint32_t IPPTConnectionServiceImpl::getNextTransactionId() { return _transactionId.fetch_add(1); }

} // namespace libkavro
