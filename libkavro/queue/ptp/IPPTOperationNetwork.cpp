// The network road of a PTP transaction: its packets over the connection's PTP/IP command channel.

#include "queue/ptp/IPPTOperation.h"

#include "foundation/Logging.h"
#include "foundation/Result.h"
#include "foundation/StringUtils.h"
#include "queue/ptp/ProtocolRecording.h"
#include "queue/ptp/PtpIpPackets.h"
#include "queue/ptp/PtpIpReceiveBuffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

namespace libkavro {

namespace {

// Whether the connection is being torn down: what its transactions meet then is the end, not the camera's fault.
bool connectionEnding(IPPTOperationConnection& connection) {
    const ConnectionState state = connection.getConnectionState();
    return state != ConnectionState::CONNECTED && state != ConnectionState::CONNECTING &&
           state != ConnectionState::MEDIA_INDEXING;
}

constexpr const char* SendFailure = "Failed sending to transport";
constexpr const char* ReceiveFailure = "Failed receiving from transport";
// A receive buffer with less room than this behind its unread bytes moves them to the front first, so that reads
// and the file writes between them stay large.
constexpr size_t MinReceiveRoom = 128 * 1024;
// At most this many data pieces wait for one write: a camera's tiny packets cannot grow the list.
constexpr size_t MaxPendingPieces = 64;
// How often the wait for the camera to take the rest of a data-out phase judges it.
constexpr int64_t TakenSliceMs = 100;
constexpr const char* TookNothing = "took nothing";
// A slow but honest camera's reading rate, for a data-out phase whose camera showed none (its buffers took it at
// once): what may lie unread there is allowed this rate, up to the data-out answer wait.
constexpr double SlowCameraReadRate = 4096;
// The camera's rate is measured only over at least this long: acknowledgements come in steps.
constexpr std::chrono::duration<double> MinimumRateSample{0.5};

// " 0x1 0x2a" for {1, 0x2A}; empty for none.
std::string hexList(const std::vector<uint32_t>& values) {
    std::string text;
    for (uint32_t value : values) text += " 0x" + to_hex_string(value);
    return text;
}

std::string operationName(IPPTOpCode code, const char* fallback) {
    const auto found = IPPTOperation::opCodeToString.find(code);
    return found == IPPTOperation::opCodeToString.end() ? fallback : found->second;
}

std::string responseName(uint16_t code, const char* fallback) {
    const auto found = IPPTOperation::respCodeToString.find(static_cast<IPPTResponseCode>(code));
    return found == IPPTOperation::respCodeToString.end() ? fallback : found->second;
}

uint32_t decodeUint32(std::span<const uint8_t, 4> bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

std::string otherTransaction(const char* packet, uint32_t received, uint32_t expected) {
    return fmt::format("Error {} for transaction {}, expected {}", packet, received, expected);
}

} // namespace

struct IPPTOperation::ReceivedResponse {
    IPPTOperationResp response;
    uint32_t length = 0;
};

void IPPTOperation::_sendOperationRequest(IPPTOperationConnection& connection, Transport& transport,
                                          uint32_t transactionId, bool standardDataPhase) {
    const bool hasDataOut = !payload.empty() || payloadFile;
    const IPPTOperationReq request{dataPhaseInfo(hasDataOut, standardDataPhase), static_cast<uint16_t>(operationCode),
                                   transactionId, arguments};
    const std::vector<uint8_t> packet = request.encode();
    if (!disableLogging) {
        LogStream::trace(DefaultLogTag) << "PTP OperationRequest request (transId = " << transactionId
                                        << ", type = " << operationName(operationCode, "unknown")
                                        << ", len = " << request.length()
                                        << (arguments.empty() ? "" : ", arguments =" + hexList(arguments)) << ")";
    }
    if (verbosePtpLogging)
        LogStream::trace(DefaultLogTag) << "PTP sending PTOperationRequest: " << uint8vectorToHex(packet);
    const auto length = static_cast<uint32_t>(packet.size());
    _assertSocketReturn(connection, transport.send(packet.data(), length), length, SendFailure,
                        ResultCode::WRITE_ERROR);

    if (!payload.empty()) {
        _sendPayloadFromVector(connection, transport, transactionId);
    } else if (payloadFile) {
        _sendPayloadFromFile(connection, transport, transactionId);
    }
}

void IPPTOperation::_sendPayloadFromVector(IPPTOperationConnection& connection, Transport& transport,
                                           uint32_t transactionId) {
    _sendDataPackets(
        connection, transport, transactionId, [this](uint64_t offset, uint32_t) { return payload.data() + offset; },
        payload.size());
}

// The file's size is taken in 64 bits: a large image must not be announced short.
// A file that fails in the middle leaves the camera waiting for the rest of an announced data phase, which no
// later request could be told apart from: the connection is dropped as for a broken channel.
void IPPTOperation::_sendPayloadFromFile(IPPTOperationConnection& connection, Transport& transport,
                                         uint32_t transactionId) {
    std::istream& file = *payloadFile;
    const auto fail = [this](const std::string& text) {
        const std::string message = getErrnoString(text);
        _channelBroken = true;
        throw LibkavroException(message, ResultCode::READ_ERROR);
    };
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (!file || end < 0) fail("failed to seek to offset 0 in firmware image");
    const auto total = static_cast<uint64_t>(end);
    LogStream::trace(DefaultLogTag) << "PTP sending " << total << " payload bytes from file";

    std::array<uint8_t, PtpIpMaxDataOutChunk> chunk{};
    _sendDataPackets(
        connection, transport, transactionId,
        [&](uint64_t offset, uint32_t size) -> const uint8_t* {
            if (!file.seekg(static_cast<std::streamoff>(offset))) {
                fail(fmt::format("failed to seek to offset {} in firmware image", offset));
            }
            if (!file.read(reinterpret_cast<char*>(chunk.data()), size)) {
                fail(fmt::format("failed to read {} bytes from offset {} in firmware image", size, offset));
            }
            return chunk.data();
        },
        total);
}

void IPPTOperation::_sendDataPackets(IPPTOperationConnection& connection, Transport& transport, uint32_t transactionId,
                                     const ChunkSource& chunks, uint64_t total) {
    if (verbosePtpLogging)
        LogStream::trace(DefaultLogTag) << "PTP sending data packets for " << total << " byte payload..";
    const auto start = PtpIpStartData{transactionId, total}.encode();
    if (verbosePtpLogging)
        LogStream::trace(DefaultLogTag) << "PTP sending PTStartData: " << uint8arrToHex(start.begin(), start.end());
    _assertSocketReturn(connection, transport.send(start.data(), start.size()), start.size(), SendFailure,
                        ResultCode::WRITE_ERROR);

    std::vector<uint8_t> packet;
    packet.reserve(12 + PtpIpMaxDataOutChunk);
    for (uint64_t sent = 0; sent < total;) {
        const uint64_t remaining = total - sent;
        const auto size = static_cast<uint32_t>(std::min<uint64_t>(remaining, PtpIpMaxDataOutChunk));
        const auto type = remaining <= PtpIpMaxDataOutChunk ? IPPTPacketType::PTEndData : IPPTPacketType::PTData;
        const auto head = encodeDataHeader(type, transactionId, size);
        const uint8_t* data = chunks(sent, size);
        packet.assign(head.begin(), head.end());
        packet.insert(packet.end(), data, data + size);
        if (total <= 999 && verbosePtpLogging) {
            LogStream::trace(DefaultLogTag) << "PTP sending " << packetTypeName(static_cast<uint32_t>(type), "UNKNOWN")
                                            << ": " << uint8vectorToHex(packet);
        }
        const auto length = static_cast<uint32_t>(packet.size());
        _assertSocketReturn(connection, transport.send(packet.data(), length), length, SendFailure,
                            ResultCode::WRITE_ERROR);
        connection.updateLastCommunicationTime();
        connection.commandWatch.allowQuiet(connection.readClock(), _silence, TookNothing);

        sent += size;
        // What the camera's side has taken, not what the local socket holds: the bytes it has not acknowledged yet
        // are still to come, however long that takes.
        const int64_t untaken = transport.untakenBytes(0);
        if (untaken < 0) _assertSocketReturn(connection, untaken, 0, SendFailure, ResultCode::WRITE_ERROR);
        _reportTaken(sent - std::min<uint64_t>(static_cast<uint64_t>(untaken), sent), total);
    }
    _awaitDataOutTaken(connection, transport, total);
}

void IPPTOperation::_reportTaken(uint64_t taken, uint64_t total) {
    if (!onProgress || total == 0) return;
    // Exact integer percent: single precision would round large totals to 100 before the end.
    const auto percent = static_cast<uint8_t>(taken * 100 / total);
    // Only forward: the untaken count includes the packets' heads, so what it leaves may step back a little.
    if (percent <= lastProgressPercent) return;
    onProgress(percent);
    lastProgressPercent = percent;
}

// The socket's buffers may hold seconds of a slow camera's data phase once the last packet is written: the wait for
// its answer starts when the camera's side has acknowledged the last byte, and until then each byte it takes
// advances the transaction; a camera that takes nothing for the silence has stalled. An acknowledged byte may still
// lie unread in the camera's own buffer: the answer wait allows, beside the silence, for what the phase may have left
// there at the rate the camera showed while it took the rest (at most the data-out answer wait), or at a slow
// camera's rate when it showed none.
void IPPTOperation::_awaitDataOutTaken(IPPTOperationConnection& connection, Transport& transport, uint64_t total) {
    std::optional<int64_t> untaken;
    std::optional<int64_t> heldBack; // what the camera's side had not taken when the last byte was written
    const auto written = connection.readClock();
    for (;;) {
        const int64_t left = transport.untakenBytes(TakenSliceMs);
        if (left < 0) _assertSocketReturn(connection, left, 0, SendFailure, ResultCode::WRITE_ERROR);
        if (left <= 0) break;
        if (!heldBack) heldBack = left;
        if (untaken && left < *untaken) {
            connection.updateLastCommunicationTime();
            connection.commandWatch.allowQuiet(connection.readClock(), _silence, TookNothing);
        }
        untaken = left;
        _reportTaken(total - std::min<uint64_t>(static_cast<uint64_t>(left), total), total);
        _judgeCamera(connection);
    }
    _reportTaken(total, total);

    const auto now = connection.readClock();
    const auto cap = connection.getDataPhaseBounds().dataOutAnswerWait;
    std::chrono::duration<double> unreadTime(static_cast<double>(total) / SlowCameraReadRate);
    const auto measured = std::chrono::duration<double>(now - written);
    if (heldBack && measured >= MinimumRateSample) {
        // Twice the time at the rate it showed: a rate measured by acknowledgements comes in steps. What may lie
        // unread is bounded by what was held back from its side, not the whole image, which would give every image
        // larger than its window the whole answer wait.
        const double rate = static_cast<double>(*heldBack) / measured.count();
        const uint64_t unread = std::min<uint64_t>(total, static_cast<uint64_t>(*heldBack));
        unreadTime = std::chrono::duration<double>(2.0 * static_cast<double>(unread) / rate);
    }
    const auto allowance =
        std::min<std::chrono::milliseconds>(cap, std::chrono::ceil<std::chrono::milliseconds>(unreadTime));
    _quiet = _silence + allowance;
    connection.commandWatch.allowQuiet(now, _quiet, "sent no answer");
    transport.setReceiveTimeout(_quiet.count());
}

IPPTOperationResult IPPTOperation::_receiveResponse(IPPTOperationConnection& connection, Transport& transport,
                                                    uint32_t transactionId) {
    std::shared_ptr<std::ofstream> recorder;
    try {
        recorder = _openFileWriterIfActivated();
        if (verbosePtpLogging)
            LogStream::trace(DefaultLogTag) << "PTP receiving data for transactionId: " << transactionId;
        std::vector<uint8_t> data;
        const ReceivedResponse received =
            _receiveUntilResponse(connection, transport, transactionId, recorder.get(), data);
        const IPPTOperationResp& response = received.response;

        if (!response.params.empty()) responseParams = response.params;
        if (!disableLogging) {
            LogStream::trace(DefaultLogTag)
                << "PTP received operation response " << responseName(response.responseCode, "") << " (code: 0x"
                << to_hex_string(response.responseCode) << ", transId: " << response.transactionId
                << ", len: " << received.length
                << (response.params.empty() ? "" : ", params:" + hexList(response.params)) << ")";
        }
        recorder.reset();

        if (response.responseCode == static_cast<uint16_t>(IPPTResponseCode::OK)) {
            _settleExecution(true);
            if (!disableLogging)
                LogStream::debug(DefaultLogTag) << "PTP operation successful (" << durationMs.value_or(0) << "MS)";
            return IPPTOperationResult::succeeded(id, std::move(data));
        }
        // A property or an object the camera lacks is its ordinary answer, for the caller to judge and tell; so is
        // any refusal once the connection is ending.
        logMessage(_isLackingAnswer(response.responseCode) || connectionEnding(connection) ? LogLevel::DEBUG
                                                                                           : LogLevel::ERROR,
                   fmt::format("PTP operation failed with response: {} (0x{})",
                               responseName(response.responseCode, "<unknown>"), to_hex_string(response.responseCode)),
                   DefaultLogTag);
        _settleExecution(false);
        return IPPTOperationResult::failed(
            id, IPPTOperationFailedData(static_cast<IPPTResponseCode>(response.responseCode)));
    } catch (const std::exception& error) {
        recorder.reset();
        // A connection that is ending closes its channels under the transactions still running: no error of theirs.
        logMessage(connectionEnding(connection) ? LogLevel::DEBUG : LogLevel::ERROR,
                   std::string("PTP Exception while executing operation: ") + error.what(), DefaultLogTag);
        _settleExecution(false);
        return IPPTOperationResult::failed(id, IPPTOperationFailedData(std::current_exception()));
    }
}

// Where the data-in bytes of one response phase go: appended to the result, or gathered as pieces of the command
// channel's receive buffer and handed to the response file writer in one large write, before the buffer moves its
// bytes or the phase ends. So a file gets its bytes straight from the buffer, in the order they came.
struct IPPTOperation::DataInSink {
    ResponseFileWriter* writer;
    std::vector<uint8_t>& data;
    std::vector<std::span<const uint8_t>> pieces; // of the receive buffer, not yet written

    void deliver(std::span<const uint8_t> bytes) {
        if (!writer) {
            data.insert(data.end(), bytes.begin(), bytes.end());
            return;
        }
        pieces.push_back(bytes);
        if (pieces.size() == MaxPendingPieces) flush();
    }
    void flush() {
        if (pieces.empty()) return;
        writer->receivePieces(pieces);
        pieces.clear();
    }
};

// Receives what the command channel has into its buffer. A buffer without room for a large read first moves its
// unread bytes to the front, after the sink has written the pieces it holds of it.
int64_t IPPTOperation::_receiveMore(IPPTOperationConnection& connection, Transport& transport, DataInSink& sink) {
    PtpIpReceiveBuffer& buffer = connection.commandReceiveBuffer;
    if (buffer.room() < MinReceiveRoom) {
        sink.flush();
        buffer.compact();
    }
    for (;;) {
        const int64_t received = buffer.receive(transport);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && _inDataPhase) {
            // The channel's time-out is the silence; within an open data phase only the phase's own bound ends the
            // wait, so a camera that pauses and then goes on is waited for.
            _judgeCamera(connection, false);
            continue;
        }
        if (received > 0 && _quiet != _silence) { // the answer has begun: the silence judges it again
            _quiet = _silence;
            transport.setReceiveTimeout(_silence.count());
        }
        // A deadline is judged at every receive: a camera that sends whole packets, however small, wakes this thread.
        // Bytes just came: no silence to judge.
        if (received > 0) _judgeCamera(connection, false, false);
        return received;
    }
}

void IPPTOperation::_judgeCamera(IPPTOperationConnection& connection, bool judgeSilence, bool judgePhaseSilence) {
    const auto silence = judgeSilence ? std::optional(_silence) : std::nullopt;
    if (const auto why = connection.commandWatch.overrun(connection.readClock(), silence, judgePhaseSilence))
        _stalled(connection, *why);
}

// A stalled camera leaves the channel out of step: it is told to cancel, and the connection goes as for a broken
// channel; the transaction answers a time-out naming the bound.
void IPPTOperation::_stalled(IPPTOperationConnection& connection, const std::string& bound) {
    _sendPTPCancelEvent(connection, _transactionId);
    _channelBroken = true;
    throw LibkavroException(bound, ResultCode::TIME_OUT);
}

void IPPTOperation::_advanced(IPPTOperationConnection& connection, const DataPhase* phase) {
    const auto now = connection.readClock();
    connection.commandWatch.advanced(now);
    if (phase && responseFileWriter) _setPhaseDeadline(connection, *phase);
}

// A phase's bound is never shorter than the silence the transaction allows: a pause the silence would wait for is
// waited for within a data phase too.
void IPPTOperation::_setPhaseDeadline(IPPTOperationConnection& connection, const DataPhase& phase) {
    const DataPhaseBounds bounds = connection.getDataPhaseBounds();
    if (!responseFileWriter) {
        const auto bound = std::max(bounds.inMemory, _silence);
        connection.commandWatch.setDeadline(
            phase.startedAt + bound, fmt::format("the camera did not end its data phase within {}", boundText(bound)));
        return;
    }
    const auto allowance = std::max(bounds.allowance, _silence);
    const uint64_t rate = std::max<uint64_t>(bounds.minimumRate, 1);
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(phase.arrived) / static_cast<double>(rate)));
    connection.commandWatch.setDeadline(
        phase.startedAt + allowance + earned,
        fmt::format("the camera sent its data slower than the minimum rate of {} bytes a second after {}", rate,
                    boundText(allowance)));
}

void IPPTOperation::_setPhaseOpen(IPPTOperationConnection& connection, bool open) {
    _inDataPhase = open;
    // Never shorter than the silence: a pause it would wait for is waited for within a data phase too.
    connection.commandWatch.setPhaseOpen(open, std::max(connection.getDataPhaseBounds().silence, _silence));
}

// Receives until `count` bytes (one header, body or transaction id, at most a control packet's) are unread. A
// channel that fails with part of them received reports the short read, as an exact read of them would.
void IPPTOperation::_receiveUnread(IPPTOperationConnection& connection, Transport& transport, DataInSink& sink,
                                   size_t count) {
    PtpIpReceiveBuffer& buffer = connection.commandReceiveBuffer;
    while (buffer.unread().size() < count) {
        const int64_t received = _receiveMore(connection, transport, sink);
        if (received > 0) continue;
        const size_t part = buffer.unread().size();
        _assertSocketReturn(connection, part > 0 ? static_cast<int64_t>(part) : received, count, ReceiveFailure,
                            ResultCode::READ_ERROR);
    }
}

// Reads packets until the operation response. Data goes to the response file writer or into `data`; start
// data announces how much may follow and starts the phase's bound; every other packet is read whole and dropped, and
// advances nothing: silence is judged after each, so no stream of them holds the transaction. The camera never decides
// how much memory or disk a data phase takes: data past an announced total, past the length the request asked for, or
// past what memory may hold, breaks the framing before it is read. A known total that the phase does not reach fails
// the transaction once the response has come (the channel is still in step, so the connection stays). Whatever ends the
// phase, the data received so far reaches the writer, as a streamed file's would.
IPPTOperation::ReceivedResponse IPPTOperation::_receiveUntilResponse(IPPTOperationConnection& connection,
                                                                     Transport& transport, uint32_t transactionId,
                                                                     std::ofstream* recorder,
                                                                     std::vector<uint8_t>& data) {
    DataInSink sink{responseFileWriter.get(), data, {}};
    try {
        ReceivedResponse received = _receivePackets(connection, transport, transactionId, recorder, sink);
        sink.flush();
        return received;
    } catch (...) {
        sink.flush();
        throw;
    }
}

IPPTOperation::ReceivedResponse IPPTOperation::_receivePackets(IPPTOperationConnection& connection,
                                                               Transport& transport, uint32_t transactionId,
                                                               std::ofstream* recorder, DataInSink& sink) {
    PtpIpReceiveBuffer& buffer = connection.commandReceiveBuffer;
    DataPhase phase;
    for (;;) {
        _receiveUnread(connection, transport, sink, PtpIpHeaderSize);
        const PtpIpHeader header = PtpIpHeader::decode(buffer.unread().first<PtpIpHeaderSize>());
        buffer.take(PtpIpHeaderSize, recorder);
        if (verbosePtpLogging) {
            LogStream::trace(DefaultLogTag)
                << "PTP received packet header (type: " << packetTypeName(header.type, "Unknown")
                << ", len: " << header.length << ")";
        }
        connection.updateLastCommunicationTime();

        if (!isKnownPacketType(header.type)) {
            _rejectPacket(connection, transactionId, "Error invalid packet type " + to_hex_string(header.type));
        }
        const auto type = static_cast<IPPTPacketType>(header.type);
        if (type == IPPTPacketType::PTData || type == IPPTPacketType::PTEndData) {
            _receiveDataPacket(connection, transport, transactionId, header, recorder, sink, phase);
            continue;
        }

        // A length below the header wraps to a huge size here, and is refused with the oversized ones.
        const uint64_t bodySize = uint64_t{header.length} - PtpIpHeaderSize;
        if (bodySize > PtpIpMaxControlBody) {
            _rejectPacket(connection, transactionId,
                          "Error remaining size (" + std::to_string(bodySize) + ") larger than available buffer");
        }
        _receiveUnread(connection, transport, sink, static_cast<size_t>(bodySize));
        // Stays valid until the next receive: nothing is received before this packet is handled.
        const std::span<const uint8_t> bytes = buffer.unread().first(static_cast<size_t>(bodySize));
        buffer.take(bytes.size(), recorder);
        if (verbosePtpLogging) {
            LogStream::trace(DefaultLogTag)
                << "PTP received packet payload (type: " << packetTypeName(header.type, "Unknown")
                << ", length: " << bodySize << ")";
        }

        // A body that does not decode breaks the framing like any other bad packet.
        const auto reject = [&](const std::string& message) { _rejectPacket(connection, transactionId, message); };
        if (type == IPPTPacketType::PTStartData) {
            const PtpIpStartData start = PtpIpStartData::decodeBody(bytes, reject);
            phase.startedAt = connection.readClock();
            if (start.transactionId != transactionId) {
                _rejectPacket(connection, transactionId,
                              otherTransaction("start data", start.transactionId, transactionId));
            }
            if (phase.started) _rejectPacket(connection, transactionId, "Error start data within a data phase");
            phase.started = true;
            if (start.totalLength != PtpIpUnknownDataLength) {
                if (_dataInLimit && start.totalLength > *_dataInLimit) {
                    _rejectPacket(connection, transactionId,
                                  fmt::format("Error start data announces {} bytes, more than the {} bytes asked for",
                                              start.totalLength, *_dataInLimit));
                }
                if (!responseFileWriter && start.totalLength > PtpIpMaxDataInMemory) {
                    _rejectPacket(connection, transactionId,
                                  fmt::format("Error start data announces {} bytes, more than the {} held in memory",
                                              start.totalLength, PtpIpMaxDataInMemory));
                }
                phase.total = start.totalLength;
            }
            _setPhaseDeadline(connection, phase);
            _setPhaseOpen(connection, true);
            _advanced(connection);
        } else if (type == IPPTPacketType::PTOperationResponse) {
            ReceivedResponse received{IPPTOperationResp::decodeBody(bytes, reject), header.length};
            if (received.response.transactionId != transactionId) {
                _rejectPacket(connection, transactionId,
                              otherTransaction("operation response", received.response.transactionId, transactionId));
            }
            // A short data phase is no dataset; a refusal keeps its code.
            const bool refused = received.response.responseCode != static_cast<uint16_t>(IPPTResponseCode::OK);
            if (!refused && phase.total && phase.received < *phase.total) {
                throw LibkavroException(
                    fmt::format("Error data phase ended after {} of {} bytes", phase.received, *phase.total),
                    ResultCode::READ_ERROR);
            }
            return received;
        } else {
            _judgeCamera(connection);
        }
    }
}

// The data bytes go to the sink from the receive buffer as they arrive. Silence is judged by whole units: each
// PtpIpDataInStampInterval bytes of the packet, and its end, advance the transaction, so a camera that trickles its
// data byte by byte is still found silent; and the phase's deadline, which whole packets do not renew, catches one
// that sends tiny whole packets.
void IPPTOperation::_receiveDataPacket(IPPTOperationConnection& connection, Transport& transport,
                                       uint32_t transactionId, const PtpIpHeader& header, std::ofstream* recorder,
                                       DataInSink& sink, DataPhase& phase) {
    PtpIpReceiveBuffer& buffer = connection.commandReceiveBuffer;
    const uint32_t packetLength = header.length;
    if (packetLength < 12) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data packet length {} is shorter than its 12-byte head", packetLength));
    }
    _receiveUnread(connection, transport, sink, 4);
    const uint32_t packetTransactionId = decodeUint32(buffer.unread().first<4>());
    buffer.take(4, recorder);
    const uint32_t dataLength = packetLength - 12;
    if (verbosePtpLogging) {
        LogStream::trace(DefaultLogTag) << "PTP received data (type: " << packetTypeName(header.type, "Unknown")
                                        << ",  transactionid: " << packetTransactionId
                                        << ", length: " << packetLength - 8 << ")";
    }
    if (packetTransactionId != transactionId) {
        _rejectPacket(connection, transactionId, otherTransaction("data packet", packetTransactionId, transactionId));
    }
    if (!phase.started) _rejectPacket(connection, transactionId, "Error data packet before its start data");
    if (phase.ended) _rejectPacket(connection, transactionId, "Error data packet after its end data");
    if (phase.total && dataLength > *phase.total - phase.received) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data packet of {} bytes exceeds the {} bytes left of its data phase",
                                  dataLength, *phase.total - phase.received));
    }
    if (_dataInLimit && phase.received + dataLength > *_dataInLimit) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data phase exceeds the {} bytes asked for", *_dataInLimit));
    }
    if (!responseFileWriter && phase.received + dataLength > PtpIpMaxDataInMemory) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data phase exceeds the {} bytes held in memory", PtpIpMaxDataInMemory));
    }
    phase.received += dataLength;
    phase.ended = header.type == static_cast<uint32_t>(IPPTPacketType::PTEndData);

    uint32_t unstamped = 0;
    for (uint32_t left = dataLength; left > 0;) {
        if (buffer.unread().empty()) {
            const int64_t received = _receiveMore(connection, transport, sink);
            if (received <= 0) _assertSocketReturn(connection, received, left, ReceiveFailure, ResultCode::READ_ERROR);
            continue;
        }
        const std::span<const uint8_t> bytes = buffer.unread().first(std::min<size_t>(left, buffer.unread().size()));
        sink.deliver(bytes);
        buffer.take(bytes.size(), recorder);
        const auto size = static_cast<uint32_t>(bytes.size());
        left -= size;
        unstamped += size;
        phase.arrived += size;
        if (unstamped >= PtpIpDataInStampInterval || left == 0) {
            connection.updateLastCommunicationTime();
            _advanced(connection, &phase);
            unstamped = 0;
        }
    }
    // From its end the camera owes the response, which the silence judges again.
    if (phase.ended) _setPhaseOpen(connection, false);
}

// A channel a judge closed for a stall answers that stall, not the closing.
void IPPTOperation::_assertSocketReturn(IPPTOperationConnection& connection, int64_t count, uint64_t expected,
                                        const std::string& text, ResultCode code) {
    if (count >= 0 && static_cast<uint64_t>(count) == expected) return;
    const int error = errno;
    _channelBroken = true;
    if (const auto stall = connection.commandWatch.overrunFound())
        throw LibkavroException(*stall, ResultCode::TIME_OUT);
    if (count == -1 && (error == EAGAIN || error == EWOULDBLOCK)) {
        const bool sending = code == ResultCode::WRITE_ERROR;
        const char* done = sending ? TookNothing : _quiet == _silence ? "sent nothing" : "sent no answer";
        throw LibkavroException(fmt::format("the camera {} for {}", done, boundText(_quiet)), ResultCode::TIME_OUT);
    }
    if (count == 0)
        throw LibkavroException(fmt::format("{} (connection closed by peer)", text), ResultCode::UNKNOWN_ERROR);
    if (count == -1) throw LibkavroException(fmt::format("{} (errno {})", text, error), code);
    throw LibkavroException(fmt::format("{} (transferred {} bytes, expected {})", text, count, expected), code);
}

// A packet that breaks the framing of the command channel, or answers another transaction, leaves the channel
// out of step with the requests: the connection goes as for a broken channel, after the camera has been told
// to cancel.
void IPPTOperation::_rejectPacket(IPPTOperationConnection& connection, uint32_t transactionId,
                                  const std::string& message) {
    _sendPTPCancelEvent(connection, transactionId);
    _channelBroken = true;
    throw LibkavroException(message, ResultCode::UNKNOWN_ERROR);
}

void IPPTOperation::_sendPTPCancelEvent(IPPTOperationConnection& connection, uint32_t transactionId) {
    LogStream::trace(DefaultLogTag) << "Sending PTP cancel event for operation: " << operationName(operationCode, "");
    if (connection.getConnectionState() != ConnectionState::CONNECTED) {
        LogStream::error(DefaultLogTag) << "Error no connection";
        return;
    }
    const auto eventTransport = connection.getEventTransport();
    if (!eventTransport) {
        LogStream::error(DefaultLogTag) << "Error event transport is not available";
        return;
    }
    const auto packet = encodeCancel(transactionId);
    if (eventTransport->send(packet.data(), packet.size()) == -1)
        LogStream::error(DefaultLogTag) << "Error sending event INIT request";
}

std::shared_ptr<std::ofstream> IPPTOperation::_openFileWriterIfActivated() {
    if (secretData) return nullptr; // credentials never reach a file
    const auto baseFolder = ProtocolRecording::basePath();
    if (!baseFolder || baseFolder->empty()) return nullptr;
    const std::string name = operationName(operationCode, "");
    LogStream::info(DefaultLogTag) << "Created file writer for operation: " << name;
    return openFileWriter(baseFolder, name, ProtocolRecording::argumentText(arguments));
}

} // namespace libkavro
