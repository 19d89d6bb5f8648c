#pragma once

#include "connection/ConnectionServiceImpl.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace libkavro {

// The connection of a camera that speaks PTP with the vendor extension: the PTP side of a connection, which
// every PTP transaction asks for its command channel and its transaction ids. Always held by shared pointer
// (transactions keep it weakly).
//
// Threads: transaction ids are drawn atomically, so operations run from several threads at once never share
// an id; everything else is fixed before the connection is used.
class IPPTConnectionServiceImpl : public ConnectionServiceImpl,
                                  public std::enable_shared_from_this<IPPTConnectionServiceImpl> {
public:
    explicit IPPTConnectionServiceImpl(Dependencies dependencies);

    // The command channel of a network connection; empty on USB.
    std::shared_ptr<Transport> getCommandTransport() override;
    // The next PTP transaction id: 0, 1, 2, ... in the order drawn.
    uint32_t getNextTransactionId() override;

    // Whether operation requests on the network road use the standard data-phase values.
    bool getRequestDataPhaseFlag() const override { return _requestDataPhaseFlag; }

protected:
    bool _requestDataPhaseFlag = false;
    std::shared_ptr<Transport> _commandTransport;
    uint32_t _sessionId = 0;
    std::atomic<uint32_t> _transactionId{0};
};

} // namespace libkavro
