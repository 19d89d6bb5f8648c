#pragma once

#include "disk/ResponseFileWriter.h"
#include "foundation/IPPTCodeNames.h"
#include "queue/ptp/IPPTOperationConnection.h"
#include "queue/ptp/QOperation.h"
#include "queue/ptp/QOperationResult.h"
#include "queue/ptp/Transport.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

struct PtpIpHeader;

// The receive time-out of the network road when an operation sets none.
inline constexpr std::chrono::seconds DefaultConnectTimeout{5};
// How often the network road asks a busy camera before it gives up.
inline constexpr uint16_t MaxBusyAttempts = 20;

using IPPTOperationResult = QOperationResult<std::vector<uint8_t>, IPPTOperationFailedData>;

// One PTP transaction as a queue command: its single step performs the whole transaction and finishes with
// the data-in bytes or the reason for the failure. Made only by IPPTQOperationBuilder; queued inside a task,
// or run on the calling thread with `executeTyped`.
//
// Guarantees:
// - Two roads, chosen when it runs: with a USB delegate on the connection (copied when the
//   operation is built) the whole transaction is one `sendRequest`; otherwise it goes over the connection's
//   command channel. The USB road never retries and draws no transaction id; it hands the transport a
//   `payloadFile` read whole when the operation runs (the contract takes whole data phases), and its
//   responses carry no parameters.
// - A camera refusal finishes FAILED with the response code and no exception; a communication failure
//   finishes FAILED with the exception and no code. An exception thrown by the USB delegate leaves the step
//   (after the completion callbacks have received a FAILED result carrying it). A USB transport that answers
//   NO_CONNECTION on a connected connection has lost the camera: the connection is dropped for connection loss.
// - On the network road a busy camera is asked again every 500 ms with the same transaction id, at most
//   MaxBusyAttempts times and only while the connection is connecting or connected: a disconnect or a loss ends
//   the retries, and wakes their wait. A broken channel, or a packet that breaks the framing or answers another
//   transaction, drops the connection for connection loss. While recording is active every response phase
//   is captured into a new ".resp" file.
// - On the network road no camera holds a transaction past its bounds, whatever it sends: silence is judged on the
//   command channel alone (the receive time-out since the camera last advanced this transaction: packets it drops,
//   such as events or probes, and the event channel renew nothing), a data phase held in memory ends within
//   `DataPhaseBounds::inMemory` of its start, and one written to a file keeps `DataPhaseBounds::minimumRate`. The
//   transaction judges at each receive and publishes where it stands in the connection's `commandWatch`, for the
//   keep-alive worker to judge a camera that sends nothing. Past a bound the channel is out of step: the
//   transaction fails and the connection is dropped for connection loss. A data phase takes at most the length its
//   request asked for (`getDataInLimit`), so a download's deadline, which moves with what has arrived, is capped
//   by that length at the minimum rate; past it the framing is broken. On USB, whose transport takes whole data
//   phases, a phase past the length fails the transaction.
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
    IPPTOperation(const std::shared_ptr<IPPTOperationConnection>& connection, uint64_t id, IPPTOpCode operationCode,
                  std::vector<uint32_t> arguments, std::vector<uint8_t> payload, bool disableLogging,
                  bool disableKeepaliveTimeout, std::shared_ptr<std::istream> payloadFile,
                  std::optional<std::chrono::seconds> socketReceiveTimeout, bool secretData = false,
                  std::optional<uint64_t> dataInLimit = std::nullopt);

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
    // The response carries secrets: never logged, never recorded.
    bool isSecretData() const { return secretData; }
    // The most data-in bytes the request asked for; none when it names no length.
    std::optional<uint64_t> getDataInLimit() const { return _dataInLimit; }

    // Progress in percent of a data-out phase on the network road. Called while the transaction holds the command
    // channel: it must not wait for anything that may wait for the channel (a disconnect, another transaction), so
    // an application's callback is handed on from here, never called.
    std::function<void(uint16_t percent)> onProgress;
    // When set, the data-in bytes go to this writer instead of the result.
    std::shared_ptr<ResponseFileWriter> responseFileWriter;
    // The parameters of the last network-road response that carried any.
    std::vector<uint32_t> responseParams;

protected:
    IPPTOperationResult _execute() override;

private:
    IPPTOperationResult _executeOperation();
    IPPTOperationResult _executeOnUsb(IPPTOperationConnection& connection);
    IPPTOperationResult _executeOnNetwork(IPPTOperationConnection& connection,
                                          const std::shared_ptr<Transport>& transport);
    IPPTOperationResult _failedWith(ResultCode code, const std::string& message);
    // A refusal the network road retries: Device Busy, or General Error to SetObjectPropValue.
    bool _isBusyAnswer(const IPPTOperationResult& result) const;
    // A property or an object the camera lacks: its ordinary answer, for the caller to judge and tell; no error.
    static bool _isLackingAnswer(uint16_t responseCode);
    // A data phase past it has broken the framing, whatever total it announced.
    std::optional<uint64_t> _dataInLimit;
    // The silence this transaction allows on the command channel: its receive time-out.
    std::chrono::milliseconds _silence{0};
    uint32_t _transactionId = 0; // of the exchange under way on the network road
    bool _inDataPhase = false;   // a data-in phase is open: its own bound judges it, not the silence
    // The quiet the current wait allows: the silence, or the answer wait after a data-out phase until the answer
    // begins; the command transport's receive time-out.
    std::chrono::milliseconds _quiet{0};
    // Set where the command channel broke or fell out of step; the connection is then dropped once the
    // transaction has let go of the channel, so that the loss's listeners may call back into the connection.
    bool _channelBroken = false;

    // The network road's packet exchange (IPPTOperationNetwork.cpp). A channel that fails, or a peer that
    // breaks the framing or the pairing of requests and answers, drops the connection for connection loss
    // and throws LibkavroException; `_receiveResponse` turns every exception into a FAILED result.
    using ChunkSource = std::function<const uint8_t*(uint64_t offset, uint32_t size)>;
    struct ReceivedResponse;
    // Where the data-in phase of one response phase stands.
    struct DataPhase {
        bool started = false; // its start data came
        bool ended = false;   // its end data came
        std::optional<uint64_t> total;
        uint64_t received = 0;                                // announced by the data packets so far
        uint64_t arrived = 0;                                 // delivered
        std::chrono::steady_clock::time_point startedAt = {}; // on the connection's clock
    };
    void _sendOperationRequest(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId,
                               bool standardDataPhase);
    void _sendPayloadFromVector(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId);
    void _sendPayloadFromFile(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId);
    void _sendDataPackets(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId,
                          const ChunkSource& chunks, uint64_t total);
    void _awaitDataOutTaken(IPPTOperationConnection& connection, Transport& transport, uint64_t total);
    // Tells `onProgress` the percent of a data-out phase the camera's side has taken, when it changed.
    void _reportTaken(uint64_t taken, uint64_t total);
    IPPTOperationResult _receiveResponse(IPPTOperationConnection& connection, Transport& transport,
                                         uint32_t transactionId);
    // The receive side reads the connection's `commandReceiveBuffer`, which the channel's lock guards.
    struct DataInSink;
    ReceivedResponse _receiveUntilResponse(IPPTOperationConnection& connection, Transport& transport,
                                           uint32_t transactionId, std::ofstream* recorder, std::vector<uint8_t>& data);
    ReceivedResponse _receivePackets(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId,
                                     std::ofstream* recorder, DataInSink& sink);
    void _receiveDataPacket(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId,
                            const PtpIpHeader& header, std::ofstream* recorder, DataInSink& sink, DataPhase& phase);
    int64_t _receiveMore(IPPTOperationConnection& connection, Transport& transport, DataInSink& sink);
    // Fails the transaction (channel broken, TIME_OUT naming the bound) once the camera has held it past its bounds;
    // the silence outside and within a data phase only where asked.
    void _judgeCamera(IPPTOperationConnection& connection, bool judgeSilence = true, bool judgePhaseSilence = true);
    [[noreturn]] void _stalled(IPPTOperationConnection& connection, const std::string& bound);
    // The bound of an open data phase: its deadline from its start (in memory), or the minimum rate after the
    // allowance (to a file); never shorter than the silence.
    void _setPhaseDeadline(IPPTOperationConnection& connection, const DataPhase& phase);
    void _setPhaseOpen(IPPTOperationConnection& connection, bool open);
    // The camera advanced the transaction; a download's deadline moves with what has arrived, which never passes
    // the total announced nor the length asked: no trickle renews it past what those need at the minimum rate.
    void _advanced(IPPTOperationConnection& connection, const DataPhase* phase = nullptr);
    void _receiveUnread(IPPTOperationConnection& connection, Transport& transport, DataInSink& sink, size_t count);
    void _assertSocketReturn(IPPTOperationConnection& connection, int64_t count, uint64_t expected,
                             const std::string& text, ResultCode code);
    // Sends a cancel, drops the connection and throws UNKNOWN_ERROR with `message`.
    [[noreturn]] void _rejectPacket(IPPTOperationConnection& connection, uint32_t transactionId,
                                    const std::string& message);
    void _sendPTPCancelEvent(IPPTOperationConnection& connection, uint32_t transactionId);
    // The recorder of this response phase; empty unless recording is active.
    std::shared_ptr<std::ofstream> _openFileWriterIfActivated();
    // Logs the result line (unless logging is off, or for the keep-alive operation) and sets the duration.
    void _settleExecution(bool ok);
    // Measures the transaction from the start of its step and tells the connection.
    void _recordDuration();
    std::string _operationName() const;

    std::optional<std::chrono::seconds> socketReceiveTimeout;
    IPPTOpCode operationCode;
    std::vector<uint32_t> arguments;
    std::vector<uint8_t> payload;
    bool verbosePtpLogging = false;
    bool disableLogging;
    bool disableKeepaliveTimeout;
    bool secretData;
    std::shared_ptr<std::istream> payloadFile;
    std::shared_ptr<USBCameraDelegate> usbDelegate;
    // The last percent passed to `onProgress`; never reset, so a retried upload reports only changes.
    uint8_t lastProgressPercent = 0;
};

} // namespace libkavro
