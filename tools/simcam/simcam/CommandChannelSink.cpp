#include "simcam/CommandChannelSink.h"

#include <algorithm>

#include "simcam/PtpIpWire.h"

namespace simcam {

namespace {

using namespace ptpip;

// The total of a data phase whose length is not known.
constexpr uint64_t UnknownLength = UINT64_MAX;

} // namespace

void PacketBatch::add(std::span<const uint8_t> head, std::span<const uint8_t> data, std::span<const uint8_t> more) {
    _starts[_packets] = _sliceCount;
    for (const auto slice : {head, data, more}) {
        if (!slice.empty()) _slices[_sliceCount++] = slice;
    }
    _starts[++_packets] = _sliceCount;
}

std::span<const std::span<const uint8_t>> PacketBatch::packet(size_t index) const {
    return std::span(_slices).subspan(_starts[index], _starts[index + 1] - _starts[index]);
}

CommandChannelSink::CommandChannelSink(Send send) : _send(std::move(send)) { _held.reserve(MaxDataPacket); }

void CommandChannelSink::begin(const ContainerHeader& header) {
    _header = header;
    if (header.type == ContainerType::RESPONSE) { // may follow the end data still waiting in the batch
        _params.clear();
        return;
    }
    _flush();
    _held.clear(); // what a broken phase held back
    if (header.type != ContainerType::DATA) return;
    ByteWriter body;
    body.u32(header.transactionId).u64(header.payloadSize().value_or(UnknownLength));
    _startData = packet(StartData, body.data());
    _batch.add(_startData);
    _flush(); // a camera that goes before its first packet of data has still started its phase
}

void CommandChannelSink::write(std::span<const uint8_t> piece) {
    if (_header.type != ContainerType::DATA) {
        _params.insert(_params.end(), piece.begin(), piece.end());
        return;
    }
    // The held bytes and the piece as one stream: every whole packet with a byte behind it goes now, so the last
    // packet, whatever its size, is the end data.
    std::span<const uint8_t> held(_held);
    bool sent = false;
    while (held.size() + piece.size() > MaxDataPacket) {
        const size_t fromPiece = MaxDataPacket - held.size();
        _addData(Data, held, piece.first(fromPiece));
        held = {};
        piece = piece.subspan(fromPiece);
        sent = true;
    }
    if (!sent) { // less than a packet so far: kept until more comes
        _held.insert(_held.end(), piece.begin(), piece.end());
        return;
    }
    _flush(); // the piece is the camera's again when this returns
    _held.assign(piece.begin(), piece.end());
}

void CommandChannelSink::end() {
    if (_header.type == ContainerType::DATA) {
        _addData(EndData, _held);
    } else if (_header.type == ContainerType::RESPONSE) {
        ByteWriter body;
        body.u16(_header.code).u32(_header.transactionId).bytes(_params);
        _response = packet(OperationResponse, body.data());
        if (_batch.full()) _flush();
        _batch.add(_response);
        _flush();
        _held.clear();
        _gap = std::chrono::milliseconds(0); // the answer is complete
    }
}

void CommandChannelSink::_addData(uint32_t type, std::span<const uint8_t> data, std::span<const uint8_t> more) {
    if (_batch.full()) _flush();
    ByteWriter head;
    head.u32(static_cast<uint32_t>(HeaderSize + 4 + data.size() + more.size())).u32(type).u32(_header.transactionId);
    auto& stored = _dataHeads[_dataHeadCount++];
    std::copy(head.data().begin(), head.data().end(), stored.begin());
    _batch.add(stored, data, more);
}

void CommandChannelSink::_flush() {
    if (!_batch.empty()) _send(_batch, _gap);
    _batch.clear();
    _dataHeadCount = 0;
}

} // namespace simcam
