// The network road of a PTP transaction: its packets over the connection's PTP/IP command channel.

#include "queue/ptp/IPPTOperation.h"

#include "foundation/Logging.h"
#include "foundation/Result.h"
#include "foundation/StringUtils.h"
#include "queue/ptp/ProtocolRecording.h"
#include "queue/ptp/PtpIpPackets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace libkavro {

namespace {

constexpr const char* SendFailure = "Failed sending to transport";
constexpr const char* ReceiveFailure = "Failed receiving from transport";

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

uint32_t decodeUint32(const std::array<uint8_t, 4>& bytes) {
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

        sent += size;
        if (onProgress) {
            // Exact integer percent: single precision would round large totals to 100 before the end.
            const auto percent = static_cast<uint8_t>(sent * 100 / total);
            if (percent != lastProgressPercent) {
                onProgress(percent);
                lastProgressPercent = percent;
            }
        }
    }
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
        LogStream::error(DefaultLogTag) << "PTP operation failed with response: "
                                        << responseName(response.responseCode, "<unknown>") << " (0x"
                                        << to_hex_string(response.responseCode) << ")";
        _settleExecution(false);
        return IPPTOperationResult::failed(
            id, IPPTOperationFailedData(static_cast<IPPTResponseCode>(response.responseCode)));
    } catch (const std::exception& error) {
        recorder.reset();
        LogStream::error(DefaultLogTag) << "PTP Exception while executing operation: " << error.what();
        _settleExecution(false);
        return IPPTOperationResult::failed(id, IPPTOperationFailedData(std::current_exception()));
    }
}

// Reads packets until the operation response. Data goes to the response file writer or into `data`; start
// data announces how much may follow; every other packet is read whole and dropped. The camera never decides how
// much memory a data phase takes: data past an announced total, or past what memory may hold, breaks the framing
// before it is read. A known total that the phase does not reach fails the transaction once the response has
// come (the channel is still in step, so the connection stays).
IPPTOperation::ReceivedResponse IPPTOperation::_receiveUntilResponse(IPPTOperationConnection& connection,
                                                                     Transport& transport, uint32_t transactionId,
                                                                     std::ofstream* recorder,
                                                                     std::vector<uint8_t>& data) {
    DataPhase phase;
    std::array<uint8_t, PtpIpMaxControlBody> body{};
    for (;;) {
        std::array<uint8_t, PtpIpHeaderSize> head{};
        _assertSocketReturn(connection, transport.receive(head.data(), head.size(), recorder), head.size(),
                            ReceiveFailure, ResultCode::READ_ERROR);
        const PtpIpHeader header = PtpIpHeader::decode(head);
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
            _receiveDataPacket(connection, transport, transactionId, header, recorder, data, phase);
            continue;
        }

        // A length below the header wraps to a huge size here, and is refused with the oversized ones.
        const uint64_t bodySize = uint64_t{header.length} - PtpIpHeaderSize;
        if (bodySize > PtpIpMaxControlBody) {
            _rejectPacket(connection, transactionId,
                          "Error remaining size (" + std::to_string(bodySize) + ") larger than available buffer");
        }
        body.fill(0);
        if (bodySize > 0) {
            _assertSocketReturn(connection, transport.receive(body.data(), static_cast<uint32_t>(bodySize), recorder),
                                bodySize, ReceiveFailure, ResultCode::READ_ERROR);
        }
        if (verbosePtpLogging) {
            LogStream::trace(DefaultLogTag)
                << "PTP received packet payload (type: " << packetTypeName(header.type, "Unknown")
                << ", length: " << bodySize << ")";
        }
        const std::span<const uint8_t> bytes(body.data(), static_cast<size_t>(bodySize));

        // A body that does not decode breaks the framing like any other bad packet.
        const auto reject = [&](const std::string& message) { _rejectPacket(connection, transactionId, message); };
        if (type == IPPTPacketType::PTStartData) {
            const PtpIpStartData start = PtpIpStartData::decodeBody(bytes, reject);
            if (start.transactionId != transactionId) {
                _rejectPacket(connection, transactionId,
                              otherTransaction("start data", start.transactionId, transactionId));
            }
            if (phase.started) _rejectPacket(connection, transactionId, "Error start data within a data phase");
            phase.started = true;
            if (start.totalLength != PtpIpUnknownDataLength) {
                if (!responseFileWriter && start.totalLength > PtpIpMaxDataInMemory) {
                    _rejectPacket(connection, transactionId,
                                  fmt::format("Error start data announces {} bytes, more than the {} held in memory",
                                              start.totalLength, PtpIpMaxDataInMemory));
                }
                phase.total = start.totalLength;
            }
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
        }
    }
}

void IPPTOperation::_receiveDataPacket(IPPTOperationConnection& connection, Transport& transport,
                                       uint32_t transactionId, const PtpIpHeader& header, std::ofstream* recorder,
                                       std::vector<uint8_t>& data, DataPhase& phase) {
    const uint32_t packetLength = header.length;
    if (packetLength < 12) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data packet length {} is shorter than its 12-byte head", packetLength));
    }
    std::array<uint8_t, 4> idBytes{};
    _assertSocketReturn(connection, transport.receive(idBytes.data(), idBytes.size(), recorder), idBytes.size(),
                        ReceiveFailure, ResultCode::READ_ERROR);
    const uint32_t packetTransactionId = decodeUint32(idBytes);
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
    if (!responseFileWriter && phase.received + dataLength > PtpIpMaxDataInMemory) {
        _rejectPacket(connection, transactionId,
                      fmt::format("Error data phase exceeds the {} bytes held in memory", PtpIpMaxDataInMemory));
    }
    phase.received += dataLength;
    phase.ended = header.type == static_cast<uint32_t>(IPPTPacketType::PTEndData);

    std::vector<uint8_t> chunk;
    for (uint32_t read = 0; read < dataLength;) {
        const uint32_t size = std::min(dataLength - read, PtpIpMaxDataInChunk);
        uint8_t* target = nullptr;
        if (responseFileWriter) {
            chunk.resize(size);
            target = chunk.data();
        } else {
            data.resize(data.size() + size);
            target = data.data() + data.size() - size;
        }
        _assertSocketReturn(connection, transport.receive(target, size, recorder), size, ReceiveFailure,
                            ResultCode::READ_ERROR);
        connection.updateLastCommunicationTime();
        if (responseFileWriter) responseFileWriter->receiveBytes(chunk);
        read += size;
    }
}

void IPPTOperation::_assertSocketReturn(IPPTOperationConnection&, int64_t count, uint64_t expected,
                                        const std::string& text, ResultCode code) {
    if (count >= 0 && static_cast<uint64_t>(count) == expected) return;
    const int error = errno;
    _channelBroken = true;
    if (count == 0)
        throw LibkavroException(fmt::format("{} (connection closed by peer)", text), ResultCode::UNKNOWN_ERROR);
    if (count == -1 && (error == EAGAIN || error == EWOULDBLOCK))
        throw LibkavroException("socket timeout exceeded", code);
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
