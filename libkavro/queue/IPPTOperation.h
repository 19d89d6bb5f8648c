#pragma once

#include "foundation/IPPTCodeNames.h"
#include "foundation/ResponseFileWriter.h"
#include "queue/QOperation.h"
#include "queue/QOperationResult.h"
#include "queue/Transport.h"
#include "queue/USBCameraDelegate.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;
class IPPTConnectionServiceImpl;

// The receive time-out of the network road when an operation sets none.
inline constexpr std::chrono::seconds DefaultConnectTimeout{5};

using IPPTOperationResult = QOperationResult<std::vector<uint8_t>, IPPTOperationFailedData>;

// One PTP transaction as a queue command: its single step performs the whole transaction and finishes with
// the data-in bytes or the reason for the failure. Made only by IPPTQOperationBuilder; queued inside a task,
// or run on the calling thread with `executeTyped`.
//
// Guarantees:
// - Two roads, chosen when it runs: with a USB delegate in the connection's dependencies (copied when the
//   operation is built) the whole transaction is one `sendRequest`; otherwise it goes over the connection's
//   command channel. The USB road never retries, draws no transaction id and ignores `payloadFile`.
// - A camera refusal finishes FAILED with the response code and no exception; a communication failure
//   finishes FAILED with the exception and no code. An exception thrown by the USB delegate leaves the step
//   (after the completion callbacks have received a FAILED result carrying it).
// - A cancel or obsolete mark has effect only before the step starts; a running transaction is never
//   interrupted.
// - Built with `disableKeepaliveTimeout`, it suspends the connection's keep-alive time-out for its whole run
//   and always restores it, also when it throws.
// - The connection is held weakly: an operation that outlives it fails with "Connection service expired".
//
// Threads: one thread runs an operation at a time (the queue's worker or the caller of `executeTyped`); its
// fields need no lock. `onFinishedAsync` runs on a detached thread of its own.
class IPPTOperation : public GenericQOperation<IPPTOperationResult>, public IPPTCodeNames {
public:
    // Use IPPTQOperationBuilder. `connection` must not be null.
    IPPTOperation(const std::shared_ptr<ConnectionServiceImpl>& connection, uint64_t id, IPPTOpCode operationCode,
                  std::vector<uint32_t> arguments, std::vector<uint8_t> payload, bool disableLogging,
                  bool disableKeepaliveTimeout, std::shared_ptr<std::istream> payloadFile,
                  std::optional<std::chrono::seconds> socketReceiveTimeout);

    // Empties `responseParams`, then clears the cancel mark; the operation may then run again.
    void reset() override;

    IPPTOpCode getOperationCode() const { return operationCode; }
    const std::vector<uint32_t>& getArguments() const { return arguments; }
    const std::vector<uint8_t>& getPayload() const { return payload; }
    const std::shared_ptr<std::istream>& getPayloadFile() const { return payloadFile; }
    std::optional<std::chrono::seconds> getSocketReceiveTimeout() const { return socketReceiveTimeout; }
    bool isLoggingDisabled() const { return disableLogging; }
    bool isKeepaliveTimeoutDisabled() const { return disableKeepaliveTimeout; }
    bool isVerbosePtpLogging() const { return verbosePtpLogging; }

    // Progress in percent of a data-out phase on the network road.
    std::function<void(uint16_t percent)> onProgress;
    // When set, the data-in bytes go to this writer instead of the result.
    std::shared_ptr<ResponseFileWriter> responseFileWriter;
    // The parameters of the last network-road response that carried any.
    std::vector<uint32_t> responseParams;

protected:
    IPPTOperationResult _execute() override;

private:
    IPPTOperationResult _executeOperation();
    IPPTOperationResult _executeOnUsb();
    IPPTOperationResult _executeOnNetwork(IPPTConnectionServiceImpl& connection, const std::shared_ptr<Transport>& transport);
    IPPTOperationResult _failedWith(ResultCode code, const std::string& message);
    // Logs the result line (unless logging is off, or for the keep-alive operation) and sets the duration.
    void _settleExecution(bool ok);
    std::string _operationName() const;

    std::optional<std::chrono::seconds> socketReceiveTimeout;
    IPPTOpCode operationCode;
    std::vector<uint32_t> arguments;
    std::vector<uint8_t> payload;
    bool verbosePtpLogging = false;
    bool disableLogging;
    bool disableKeepaliveTimeout;
    std::shared_ptr<std::istream> payloadFile;
    std::shared_ptr<USBCameraDelegate> usbDelegate;
};

} // namespace libkavro
