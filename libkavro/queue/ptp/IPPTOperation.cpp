/*
 * Runs one PTP transaction from request to result. `_execute` stamps the start time, then
 * `_executeOperation` locks the weak connection, suspends the keep-alive time-out if asked and
 * picks the road. The USB road makes one delegate call and maps its response. The network road
 * loops over attempts: each takes the channel's lock, opens the connection's watch, sends and
 * receives, and lets go before the loop judges the answer or waits. Failures come back as data
 * holding an exception, a response code or both.
 */
#include "queue/ptp/IPPTOperation.h"

#include "foundation/Formatters.h"
#include "foundation/Logging.h"
#include "foundation/Result.h"
#include "foundation/ScopeGuard.h"
#include "foundation/StringUtils.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace libkavro {

namespace {

constexpr IPPTOpCode KeepAliveOperation = IPPTOpCode::KAKeepSessionActive;

} // namespace

IPPTOperation::IPPTOperation(const std::shared_ptr<IPPTOperationConnection>& connection, uint64_t id,
                             IPPTOpCode operationCode, std::vector<uint32_t> arguments, std::vector<uint8_t> payload,
                             bool disableLogging, bool disableKeepaliveTimeout,
                             std::shared_ptr<std::istream> payloadFile,
                             std::optional<std::chrono::seconds> socketReceiveTimeout, bool secretData,
                             std::optional<uint64_t> dataInLimit)
    : GenericQOperation(connection, id),
      _dataInLimit(dataInLimit),
      socketReceiveTimeout(socketReceiveTimeout),
      operationCode(operationCode),
      arguments(std::move(arguments)),
      payload(std::move(payload)),
      disableLogging(disableLogging),
      disableKeepaliveTimeout(disableKeepaliveTimeout),
      secretData(secretData),
      payloadFile(std::move(payloadFile)) {
    // Tested before the first dereference below, so a null connection ends as
    // `std::invalid_argument`.
    if (!connection) throw std::invalid_argument("IPPTOperation needs a connection");
    verbosePtpLogging = !disableLogging && connection->isFeatureFlagSet(FeatureFlag::VERBOSE_PTP_LOGGING);
    usbDelegate = connection->getUSBDelegate();
}

void IPPTOperation::reset() {
    responseParams.clear();
    QCommand::reset();
}

IPPTOperationResult IPPTOperation::_execute() {
    // Must be set before any exit is taken, because `_recordDuration` measures from it on the
    // failure paths too.
    startTime = std::chrono::steady_clock::now();
    return _executeOperation();
}

IPPTOperationResult IPPTOperation::_executeOperation() {
    // The strong pointer is held until the operation returns, so the reference handed to either
    // road stays valid even if the other owners let go meanwhile.
    const auto connection = this->connection.lock();
    if (!connection) {
        _settleExecution(false);
        return _failedWith(ResultCode::OPERATION_FAILED, "Connection service expired");
    }
    const auto transport = connection->getCommandTransport();

    // Declared at function level so that it outlives both roads: the time-out is restored on a
    // normal return and when an exception passes through. The guard holds its own pointer to the
    // connection.
    std::optional<zun::ScopeGuard> keepAliveRestore;
    if (disableKeepaliveTimeout) {
        LogStream::debug(DefaultLogTag) << "IPPTOperation: disabling keepalive timeout disconnect for this operation";
        connection->setKeepAliveTimeoutSuspended(true);
        keepAliveRestore.emplace([connection] {
            LogStream::debug(DefaultLogTag) << "IPPTOperation: enabling keepalive timeout disconnect";
            connection->setKeepAliveTimeoutSuspended(false);
        });
    }

    // Tested before the transport, so a connection with a USB delegate needs no command transport.
    if (usbDelegate) return _executeOnUsb(*connection);
    if (!transport) {
        LogStream::error(DefaultLogTag) << "IPPTOperation: transportCmd nullptr";
        _settleExecution(false);
        return _failedWith(ResultCode::OPERATION_FAILED, "Command transport not available");
    }
    return _executeOnNetwork(*connection, transport);
}

// The USB contract takes a whole data phase, so a data phase from a file is read whole when the operation runs.
// A transport that has no camera any more (NO_CONNECTION) has lost it: the connection ends as a loss, told once,
// so that no worker goes on asking a camera that is gone.
IPPTOperationResult IPPTOperation::_executeOnUsb(IPPTOperationConnection& connection) {
    // A copy, because the operation may run again after `reset` and needs its payload then. A
    // payload in memory takes precedence over the file.
    std::vector<uint8_t> dataOut = payload;
    if (dataOut.empty() && payloadFile) {
        std::istream& file = *payloadFile;
        // A fail bit left by an earlier read would make the seeks below fail.
        file.clear();
        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        file.seekg(0, std::ios::beg);
        if (file && end > 0) {
            dataOut.resize(static_cast<size_t>(end));
            file.read(reinterpret_cast<char*>(dataOut.data()), static_cast<std::streamsize>(end));
        }
        // A failed `tellg` gives -1 and a short read sets the fail bit, and both end here. An
        // empty file gives 0, passes, and sends an empty data phase.
        if (!file || end < 0) {
            _recordDuration();
            const std::string message = getErrnoString("failed to read the data phase from its file");
            LogStream::error(DefaultLogTag) << "IPPTOperation: " << message;
            return _failedWith(ResultCode::READ_ERROR, message);
        }
    }
    USBPTPResponse response = usbDelegate->sendRequest(static_cast<uint32_t>(operationCode), arguments,
                                                       std::move(dataOut), responseFileWriter);
    _recordDuration();
    // With a writer, the bytes it still holds count as well: 900 written and 200 held make 1100,
    // which breaks a limit of 1000.
    const uint64_t received = responseFileWriter ? responseFileWriter->bytesWritten() + responseFileWriter->bytesHeld()
                                                 : response.data.size();
    // Judged before the response code, so a phase that is too long is a READ_ERROR whatever the
    // camera answered. A phase of exactly the limit passes.
    if (_dataInLimit && received > *_dataInLimit) {
        const std::string message =
            fmt::format("data phase of {} bytes exceeds the {} bytes asked for", received, *_dataInLimit);
        LogStream::error(DefaultLogTag) << "IPPTOperation: " << message;
        return _failedWith(ResultCode::READ_ERROR, message);
    }
    if (response.code == ResultCode::NO_CONNECTION && connection.getConnectionState() == ConnectionState::CONNECTED) {
        LogStream::error(DefaultLogTag) << "IPPTOperation: the USB transport has no camera any more";
        connection.disconnectOnConnectionLoss();
    }
    if (response.code != ResultCode::SUCCESS) {
        logMessage(_isLackingAnswer(response.responseCode) ? LogLevel::DEBUG : LogLevel::ERROR,
                   fmt::format("IPPTOperation: operation failed with response {}", response.code), DefaultLogTag);
        IPPTOperationFailedData failed(static_cast<IPPTResponseCode>(response.responseCode));
        // A transport that gave up waiting is no refusal: the caller hears the time-out, and why.
        if (response.code == ResultCode::TIME_OUT) {
            failed.exception = std::make_exception_ptr(
                LibkavroException("the camera sent no answer within the USB transport's wait", ResultCode::TIME_OUT));
        }
        return IPPTOperationResult::failed(id, std::move(failed));
    }
    return IPPTOperationResult::succeeded(id, std::move(response.data));
}

// A camera that stays busy is asked again after the connection's busy-retry delay (500 ms), with the same
// transaction id, for at most this many attempts (about ten seconds) and only while the connection is connecting or
// connected; the last refusal is then the result.
IPPTOperationResult IPPTOperation::_executeOnNetwork(IPPTOperationConnection& connection,
                                                     const std::shared_ptr<Transport>& transport) {
    // Cleared because a rerun of the same operation must not inherit the mark of an earlier one.
    _channelBroken = false;
    _silence = socketReceiveTimeout ? std::chrono::milliseconds(*socketReceiveTimeout) : connection.getReceiveTimeout();
    transport->setReceiveTimeout(_silence.count());
    _quiet = _silence;
    try {
        std::optional<uint32_t> transactionId; // drawn under the channel's lock, so ids go out in order
        for (uint16_t attempt = 1;; ++attempt) {
            // The lambda bounds the lock's lifetime: its return, or an exception, frees the
            // channel before the loop goes on.
            IPPTOperationResult result = [&] {
                const std::lock_guard channel(connection.commandChannelMutex);
                connection.commandReceiveBuffer.bind(transport);
                if (!transactionId) transactionId = connection.getNextTransactionId();
                _transactionId = *transactionId;
                _inDataPhase = false;
                // An earlier attempt may have left the quiet widened for its answer wait. The
                // transport's time-out is set again only in that case.
                if (std::exchange(_quiet, _silence) != _silence) transport->setReceiveTimeout(_silence.count());
                connection.commandWatch.begin(connection.readClock(), _silence);
                // Declared after the lock and so destroyed before it: the watch ends while the
                // channel is still held. In the other order, this `end` could close the record the
                // next transaction had just begun.
                const zun::ScopeGuard unwatched([&connection] { connection.commandWatch.end(); });
                _sendOperationRequest(connection, *transport, *transactionId, connection.getRequestDataPhaseFlag());
                return _receiveResponse(connection, *transport, *transactionId);
            }(); // the channel is free again: a busy camera's wait lets other transactions through
            // Reading the flag also clears it, so the connection is dropped once for one break,
            // even if a later step of the loop throws into the handler below.
            if (std::exchange(_channelBroken, false)) connection.disconnectOnConnectionLoss();
            if (!_isBusyAnswer(result)) return result;
            // The last attempt returns without a wait, so 20 attempts have 19 waits between them:
            // 9.5 s at a delay of 500 ms, plus the exchanges themselves.
            if (attempt >= MaxBusyAttempts) {
                LogStream::error(DefaultLogTag)
                    << "PTP operation failed: camera still busy after " << attempt << " attempts";
                return result;
            }
            const auto delay = connection.getBusyRetryDelay();
            LogStream::warn(DefaultLogTag) << "PTP operation failed due to camera busy - retrying in " << delay.count()
                                           << "ms (attempt " << attempt << ")";
            if (!connection.waitBeforeRetry(delay)) {
                LogStream::error(DefaultLogTag) << "PTP operation failed: camera busy while the connection ends";
                return result;
            }
        }
    } catch (const std::exception& error) {
        // Unwinding has already closed the watch and freed the channel when an exception from the
        // exchange arrives here, so dropping the connection does not happen under the channel's
        // lock.
        if (std::exchange(_channelBroken, false)) connection.disconnectOnConnectionLoss();
        LogStream::error(DefaultLogTag) << "Exception executing IPPT Operation: " << error.what();
        _settleExecution(false);
        // Keeps the exception object itself, so `resultCodeFromException` can later find the code
        // of a `LibkavroException`.
        return IPPTOperationResult::failed(id, IPPTOperationFailedData(std::current_exception()));
    }
}

bool IPPTOperation::_isBusyAnswer(const IPPTOperationResult& result) const {
    if (result.status != QCommandResult::Status::FAILED) return false;
    const auto& failed = result.getFailedData();
    // A communication failure carries no response code, so it is not asked again.
    if (!failed || !failed->responseCode) return false;
    const IPPTResponseCode code = *failed->responseCode;
    return code == IPPTResponseCode::DeviceBusy ||
           (operationCode == IPPTOpCode::SetObjectPropValue && code == IPPTResponseCode::GeneralError);
}

bool IPPTOperation::_isLackingAnswer(uint16_t responseCode) {
    return responseCode == codeValue(IPPTResponseCode::DevicePropertyNotSupported) ||
           responseCode == codeValue(IPPTResponseCode::InvalidObjectHandle);
}

IPPTOperationResult IPPTOperation::_failedWith(ResultCode code, const std::string& message) {
    // Wrapped in an exception because failure data has no other place for a code and a text;
    // `resultFromException` gets both back.
    return IPPTOperationResult::failed(
        id, IPPTOperationFailedData(std::make_exception_ptr(LibkavroException(Result(code, std::nullopt, message)))));
}

void IPPTOperation::_settleExecution(bool ok) {
    if (operationCode != KeepAliveOperation && !disableLogging) {
        LogStream::trace(DefaultLogTag) << "PTP result for " << _operationName() << ": " << (ok ? "SUCCESS" : "FAILED");
    }
    _recordDuration();
}

void IPPTOperation::_recordDuration() {
    // The cast drops fractions: 1999 microseconds count as 1 ms.
    durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
    // If the connection has gone, the duration is still kept in this operation.
    if (const auto owner = connection.lock()) owner->setLastOperationDuration(*durationMs);
}

std::string IPPTOperation::_operationName() const {
    const auto found = opCodeToString.find(operationCode);
    // A code without a name gives an empty string, and the trace line then shows none.
    return found == opCodeToString.end() ? std::string() : found->second;
}

} // namespace libkavro
