/*
 * Turns the pieces of bytes a simulated USB device sends into reports per transaction, and builds
 * the containers that go the other way. `open` enters an id in `_open` before its command is sent.
 * The reader thread then feeds `_transferPiece`, which gathers the head and routes the payload by
 * it, and `_transferEnd`, which settles what the transfer was and clears the state for the next.
 * Both decide under `_mutex` but report after releasing it, so an observer may call back into the
 * device.
 */
#include "platform/PtpHostDevice.h"

#include <algorithm>

#include "simbus/Bytes.h"
#include "simbus/Container.h"

using simcam::ContainerHeader;
using simcam::ContainerHeaderSize;
using simcam::ContainerType;
using simcam::bus::Pipe;

namespace {

std::optional<ContainerHeader> headerOf(std::span<const uint8_t> bytes) {
    try {
        return ContainerHeader::decode(bytes);
    } catch (const simcam::DecodeError&) {
        return std::nullopt;
    }
}

UsbDeviceDescription describe(const simcam::bus::Announcement& announced) {
    return {announced.vendorId,   announced.productId,  announced.productName,
            announced.locationId, announced.devicePath, announced.kind == simcam::bus::DeviceKind::CAMERA,
            announced.ptp};
}

} // namespace

std::optional<PtpContainerHead> ptpContainerHead(std::span<const uint8_t> bytes) {
    const auto header = headerOf(bytes);
    if (!header) return std::nullopt;
    return PtpContainerHead{header->length, static_cast<uint16_t>(header->type), header->code, header->transactionId};
}

std::vector<uint32_t> ptpContainerParams(std::span<const uint8_t> bytes) {
    const auto header = headerOf(bytes);
    if (!header) return {};
    // Cut at the container's own length, so bytes behind it are not read as parameters: with
    // length 20 in a 24-byte buffer, 8 bytes follow the 12-byte head and give two.
    simcam::ByteReader reader(bytes.first(std::min<size_t>(bytes.size(), header->length)));
    reader.bytes(ContainerHeaderSize);
    std::vector<uint32_t> params;
    while (reader.remaining() >= 4 && params.size() < simcam::MaxContainerParams) params.push_back(reader.u32());
    return params;
}

std::vector<uint8_t> ptpCommandContainer(uint16_t code, uint32_t transactionId, std::span<const uint32_t> params) {
    return simcam::Container::command(code, transactionId, params).encode();
}

PtpHostDevice::PtpHostDevice(std::unique_ptr<simcam::bus::BusClient> client)
    : _description(describe(client->announcement())), _client(std::move(client)) {}

PtpHostDevice::~PtpHostDevice() {
    _client.reset(); // ends the reader thread while everything it touches is still whole
    _pool->drain();
}

void PtpHostDevice::_start(std::function<void()> onLost) {
    {
        std::lock_guard lock(_mutex);
        // Stored before the reader starts, because a loss can be reported as soon as it runs.
        _onLost = std::move(onLost);
    }
    _client->start(_reader);
}

void PtpHostDevice::setObserver(std::weak_ptr<Observer> observer) {
    std::lock_guard lock(_mutex);
    _observerRef = std::move(observer);
}

// Takes `_mutex` itself, so it must be called without the lock; the returned pointer keeps the
// observer alive during its report.
std::shared_ptr<PtpHostDevice::Observer> PtpHostDevice::_observer() const {
    std::lock_guard lock(_mutex);
    return _observerRef.lock();
}

std::optional<uint32_t> PtpHostDevice::open(bool opensSession) {
    std::lock_guard lock(_mutex);
    if (_lost) return std::nullopt;
    if (opensSession) _nextTransactionId = 0;
    const uint32_t id = _nextTransactionId++;
    _open[id].reset();
    return id;
}

bool PtpHostDevice::reopen(uint32_t transactionId) {
    std::lock_guard lock(_mutex);
    if (_lost) return false;
    // An answered transaction has left `_open`, so this enters it anew; if it is still there, the
    // data gathered so far is dropped.
    _open[transactionId].reset();
    if (_bulkData == transactionId) { // the first answer's rest is not this one's
        _bulkData.reset();
        _bulkDiscard = true;
    }
    return true;
}

bool PtpHostDevice::sendCommand(uint32_t transactionId, uint16_t code, std::span<const uint32_t> params) {
    return _client->send(Pipe::BULK_OUT, ptpCommandContainer(code, transactionId, params));
}

bool PtpHostDevice::sendCommand(uint32_t transactionId, std::span<const uint8_t> container) {
    std::vector<uint8_t> bytes(container.begin(), container.end());
    // Bytes 8 to 11 of the head hold the transaction id in little-endian order; anything shorter
    // than a head is sent unchanged.
    if (bytes.size() >= ContainerHeaderSize) simcam::storeLE32(&bytes[8], transactionId);
    return _client->send(Pipe::BULK_OUT, bytes);
}

bool PtpHostDevice::sendData(uint32_t transactionId, uint16_t code, std::span<const uint8_t> bytes) {
    const auto head = ContainerHeader::forPayload(ContainerType::DATA, code, transactionId, bytes.size()).encode();
    std::vector<uint8_t> container(head.begin(), head.end());
    container.insert(container.end(), bytes.begin(), bytes.end());
    return _client->send(Pipe::BULK_OUT, container);
}

void PtpHostDevice::abandon(uint32_t transactionId) {
    std::lock_guard lock(_mutex);
    _open.erase(transactionId);
    // If its data phase is arriving right now, the rest must be discarded too; otherwise
    // `_open[*_bulkData]` in `_transferPiece` would create the entry again.
    if (_bulkData == transactionId) {
        _bulkData.reset();
        _bulkDiscard = true;
    }
}

bool PtpHostDevice::isLost() const {
    std::lock_guard lock(_mutex);
    return _lost;
}

void PtpHostDevice::close() { _client->close(); }

// Runs for each piece of a transfer, whose boundaries need not match those of the container's head
// and payload. Reports are only noted under the lock and made after it.
void PtpHostDevice::_transferPiece(Pipe pipe, std::span<const uint8_t> bytes) {
    std::optional<uint32_t> began;
    std::optional<uint64_t> announced;
    std::optional<uint32_t> arrived;
    {
        std::lock_guard lock(_mutex);
        if (pipe == Pipe::INTERRUPT) {
            // Room left up to the limit: with 1000 bytes kept, a 100-byte piece adds 24 and the
            // rest is dropped.
            const size_t room = MaxSmallTransfer - std::min(MaxSmallTransfer, _interrupt.size());
            _interrupt.insert(_interrupt.end(), bytes.begin(),
                              bytes.begin() + static_cast<long>(std::min(room, bytes.size())));
            return;
        }
        if (pipe != Pipe::BULK_IN || _bulkDiscard) return;
        if (_bulkHeader.size() < ContainerHeaderSize) {
            // The head may be split across pieces: with 5 of its 12 bytes held, a 20-byte piece
            // gives 7 to the head and leaves 13 as payload.
            const size_t take = std::min(ContainerHeaderSize - _bulkHeader.size(), bytes.size());
            _bulkHeader.insert(_bulkHeader.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
            bytes = bytes.subspan(take);
            if (_bulkHeader.size() == ContainerHeaderSize) {
                const auto header = headerOf(_bulkHeader);
                const auto waiting =
                    header && header->type == ContainerType::DATA ? _open.find(header->transactionId) : _open.end();
                if (waiting != _open.end()) {
                    _bulkData = waiting->first;
                    announced = header->payloadSize();
                    waiting->second = _pool->take(announced); // a data phase sent again replaces the first
                    began = waiting->first;
                } else if (header && header->type == ContainerType::DATA) {
                    _bulkDiscard = true; // a data phase nobody waits for
                }
            }
        }
        if (_bulkData) {
            auto& data = _open[*_bulkData];
            if (!data) data = _pool->take(std::nullopt);
            data->append(bytes);
            if (!bytes.empty()) arrived = _bulkData;
        } else if (!_bulkDiscard && _bulkSmall.size() + bytes.size() <= MaxSmallTransfer) {
            _bulkSmall.insert(_bulkSmall.end(), bytes.begin(), bytes.end());
        } else {
            // A small transfer past the limit is discarded whole rather than cut: 1000 bytes held
            // and 30 more exceed 1024.
            _bulkDiscard = true;
        }
    }
    if (!began && !arrived) return;
    if (auto observer = _observer()) {
        if (began) observer->dataBegan(*began, announced);
        if (arrived) observer->dataArrived(*arrived);
    }
}

void PtpHostDevice::_transferEnd(Pipe pipe) {
    if (pipe == Pipe::INTERRUPT) {
        std::vector<uint8_t> event;
        {
            std::lock_guard lock(_mutex);
            event.swap(_interrupt);
        }
        if (auto observer = _observer()) observer->event(std::move(event));
        return;
    }
    if (pipe != Pipe::BULK_IN) return;
    std::optional<std::pair<uint32_t, PtpDataPool::Buffer>> data;
    std::optional<std::pair<uint32_t, std::vector<uint8_t>>> answer;
    bool unsolicited = false;
    {
        std::lock_guard lock(_mutex);
        if (_bulkData) {
            const auto waiting = _open.find(*_bulkData);
            if (waiting != _open.end() && waiting->second) {
                data.emplace(waiting->first, std::move(*waiting->second));
                // The entry itself stays, so the transaction remains open for its response, which
                // comes in a transfer of its own.
                waiting->second.reset();
            }
        } else if (!_bulkDiscard) {
            const auto header = headerOf(_bulkHeader);
            auto waiting = _open.end();
            if (header && header->type == ContainerType::RESPONSE) {
                // An id that is not open leaves `waiting` at the end, and the bytes are reported
                // as unsolicited.
                waiting = _open.find(header->transactionId);
            } else if (!header || header->type != ContainerType::DATA) {
                waiting = _open.begin(); // bytes that are no container answer the oldest transaction
            }
            if (waiting != _open.end()) {
                std::vector<uint8_t> whole = _bulkHeader;
                whole.insert(whole.end(), _bulkSmall.begin(), _bulkSmall.end());
                answer.emplace(waiting->first, std::move(whole));
                // Erased before the report, so an observer that calls `reopen` with the same id
                // from `answered` keeps its new entry.
                _open.erase(waiting);
            } else {
                unsolicited = true;
            }
        }
        // The next transfer starts from an empty state, whatever became of this one; a discard
        // left set would swallow the next answer.
        _bulkHeader.clear();
        _bulkData.reset();
        _bulkSmall.clear();
        _bulkDiscard = false;
    }
    const auto observer = _observer();
    if (!observer) return;
    if (data) observer->dataEnded(data->first, std::move(data->second));
    if (answer) observer->answered(answer->first, std::move(answer->second));
    if (unsolicited) observer->unsolicited();
}

void PtpHostDevice::_disconnected() {
    std::function<void()> onLost;
    {
        std::lock_guard lock(_mutex);
        _lost = true;
        // Unfinished data phases are let go here, before the drain below, so buffers that return
        // to the pool are freed with its idle ones.
        _open.clear();
        _bulkData.reset();
        onLost = _onLost;
    }
    _pool->drain(); // what the observer still holds is freed when it lets go
    if (auto observer = _observer()) observer->lost();
    {
        std::lock_guard lock(_mutex);
        // Set only after `lost` has returned and before `onLost` runs, so the callback can already
        // find the loss reported through `_lossReported`.
        _lossReportDone = true;
    }
    if (onLost) onLost();
}

bool PtpHostDevice::_lossReported() const {
    std::lock_guard lock(_mutex);
    return _lossReportDone;
}
