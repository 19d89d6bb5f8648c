/*
 * Simulates ImageCaptureCore's device browser and devices on top of a folder of simulated bus
 * sockets. A watcher thread scans the folder, opens a client for each new path, posts the new
 * device to the main queue and then starts that device's reader. Requests go out through one send
 * routine, which registers each command under its transaction id; incoming bytes are gathered into
 * transfers, matched to a waiting command and handed back on the main queue. The lock of a device
 * or browser protects its state and is released before a delegate is called, so delegates may call
 * back in. When a connection ends, the waiting commands fail first and the removal is reported
 * afterwards.
 */
#include "platform/ImageCaptureCore.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/Dispatch.h"
#include "simcam/Bytes.h"
#include "simcam/Container.h"

using simcam::ContainerHeader;
using simcam::ContainerHeaderSize;
using simcam::ContainerType;
using simcam::bus::BusClient;
using simcam::bus::Pipe;

namespace {

constexpr uint16_t OpenSessionCode = 0x1002;
constexpr uint16_t CloseSessionCode = 0x1003;
constexpr uint16_t GetDeviceInfoCode = 0x1001;
constexpr uint16_t ResponseOK = 0x2001;
// Counts as success in _answered: a device that still holds a session can be used as it is.
constexpr uint16_t ResponseSessionAlreadyOpen = 0x201E;
// The single parameter of OpenSession; PTP does not allow 0 as a session id.
constexpr uint32_t SessionId = 1;
// Responses and events are small; a longer transfer that is not a data phase is kept only this far.
constexpr size_t MaxSmallTransfer = 1024;
// The most address space a data phase's announced length reserves; a longer one grows as its bytes arrive.
constexpr uint64_t MaxDataReservation = uint64_t{1} << 30;
// How often the browser looks at the bus folder for devices that appeared.
constexpr std::chrono::milliseconds ScanInterval{20};

NSErrorPtr makeError(long code, std::string text) {
    return std::make_shared<const NSError>(NSError{ICErrorDomain, code, std::move(text)});
}

// Turns a decoding exception into an empty optional, so callers can treat bytes that are no
// container as an ordinary case.
std::optional<ContainerHeader> headerOf(std::span<const uint8_t> bytes) {
    try {
        return ContainerHeader::decode(bytes);
    } catch (const simcam::DecodeError&) {
        return std::nullopt;
    }
}

// The main queue is serial and runs blocks in the order they were posted. The order of arrival,
// answers, events and removal rests on this.
void post(dispatch_block_t block) { dispatch_async(dispatch_get_main_queue(), std::move(block)); }

} // namespace

// ---- ICDevice

ICDevice::ICDevice(std::unique_ptr<BusClient> client, std::weak_ptr<ICDeviceBrowser> browser)
    : _browser(std::move(browser)), _client(std::move(client)) {
    const auto& announced = _client->announcement();
    _name = announced.productName;
    // The low byte holds the kind and bit 0x100 the location, so a local camera is 0x101 and a
    // local scanner 0x102. The browser masks with 0xFF to compare the kind alone.
    _type = (announced.kind == simcam::bus::DeviceKind::CAMERA ? ICDeviceTypeCamera : ICDeviceTypeScanner) |
            ICDeviceLocationTypeLocal;
    if (announced.ptp) _capabilities.emplace_back(ICCameraDeviceCanAcceptPTPCommands);
    _capabilities.emplace_back(ICDeviceCanEjectOrDisconnect);
    _usbVendorID = announced.vendorId;
    _usbProductID = announced.productId;
    _usbLocationID = announced.locationId;
    _persistentID = announced.devicePath;
}

ICDevice::~ICDevice() {
    _client.reset(); // ends the reader thread while everything it touches is still whole
}

void ICDevice::_start() { _client->start(_reader); }

std::shared_ptr<ICDeviceDelegate> ICDevice::delegate() const {
    std::lock_guard lock(_mutex);
    return _delegate.lock();
}

void ICDevice::setDelegate(std::weak_ptr<ICDeviceDelegate> delegate) {
    std::lock_guard lock(_mutex);
    _delegate = std::move(delegate);
}

bool ICDevice::hasOpenSession() const {
    std::lock_guard lock(_mutex);
    return _session == Session::OPEN;
}

void ICDevice::requestOpenSession() {
    {
        std::lock_guard lock(_mutex);
        // A second request while a session is opening or open is dropped without a delegate call,
        // and so is a request on a removed device.
        if (_session != Session::CLOSED || _removed) return;
        _session = Session::OPENING;
    }
    _send(Pending::Kind::OPEN_SESSION, OpenSessionCode, {SessionId}, nullptr, nullptr, {}, nullptr);
}

void ICDevice::requestCloseSession() {
    {
        std::lock_guard lock(_mutex);
        // The state stays OPEN until the answer arrives, because _send refuses a CLOSE_SESSION
        // command in any other state.
        if (_session != Session::OPEN) return;
    }
    _send(Pending::Kind::CLOSE_SESSION, CloseSessionCode, {}, nullptr, nullptr, {}, nullptr);
}

void ICCameraDevice::requestSendPTPCommand(const NSData& command, NSDataPtr outData,
                                           std::weak_ptr<ICPTPCommandDelegate> delegate,
                                           std::shared_ptr<void> contextInfo) {
    auto copy = std::make_shared<const NSData>(command);
    const auto header = headerOf(command);
    if (!header || header->type != ContainerType::COMMAND) {
        Pending refused{Pending::Kind::PASS_THROUGH, 0, copy, nullptr, std::move(delegate), std::move(contextInfo)};
        _complete(std::move(refused), nullptr, makeError(ICReturnReceivedUnsolicitedData, "not a PTP command"));
        return;
    }
    _send(Pending::Kind::PASS_THROUGH, header->code, {}, copy, std::move(outData), std::move(delegate),
          std::move(contextInfo));
}

// Common path of all outgoing commands. Under the lock it checks the state, picks the transaction
// id, builds the bytes and registers the command; the sending itself happens after the lock is
// released. A ready-made command passes in through command, otherwise one is encoded from code and
// params.
void ICDevice::_send(Pending::Kind kind, uint16_t code, std::vector<uint32_t> params, NSDataPtr command,
                     NSDataPtr outData, std::weak_ptr<ICPTPCommandDelegate> delegate,
                     std::shared_ptr<void> contextInfo) {
    Pending pending{kind, 0, command, std::make_shared<NSData>(), std::move(delegate), std::move(contextInfo)};
    NSData bytes;
    {
        std::lock_guard lock(_mutex);
        // OpenSession is the one command that may go out before the session is open; every other
        // kind needs OPEN. A removed device refuses them all.
        const bool allowed = !_removed && (kind == Pending::Kind::OPEN_SESSION || _session == Session::OPEN);
        if (!allowed) {
            pending.inData.reset();
            // Outside the lock: the completion is posted, never run here.
            post([self = weak_from_this(), pending, removed = _removed]() mutable {
                if (auto device = self.lock()) {
                    device->_complete(std::move(pending), nullptr,
                                      removed ? makeError(ICReturnCommunicationErrorDeviceRemoved, "device removed")
                                              : makeError(ICReturnSessionNotOpened, "no session is open"));
                }
            });
            return;
        }
        // OpenSession uses transaction 0 and restarts the numbering, so the first command after
        // it, the DeviceInfo request, gets 1 and the next one 2.
        if (kind == Pending::Kind::OPEN_SESSION) {
            pending.transactionId = 0;
            _nextTransactionId = 1;
        } else {
            pending.transactionId = _nextTransactionId++;
        }
        if (command) {
            bytes = *command;
            // The transaction id is the 32-bit little-endian field at offset 8 of a PTP container,
            // after length (4 bytes), type (2) and code (2). The caller must pass a command at
            // least 12 bytes long; requestSendPTPCommand decodes its header first. Only the sent
            // copy is changed: the completion hands back the command as the caller gave it.
            simcam::storeLE32(&bytes[8], pending.transactionId);
        } else {
            std::span<const uint32_t> list(params);
            bytes = simcam::Container::command(code, pending.transactionId, list).encode();
            pending.command = std::make_shared<const NSData>(bytes);
        }
        // Registered before anything is sent, since the answer can reach the reader thread before
        // send returns here. The buffer behind inData is shared between this copy and the map's
        // entry.
        _pending[pending.transactionId] = pending;
    }
    // A failed send means the connection is going; its end fails what waits.
    if (!_client->send(Pipe::BULK_OUT, bytes)) return;
    if (outData && !outData->empty()) {
        // The data container repeats the command's code and transaction id, which is how the
        // device ties the two together. It goes out as a second transfer, after the command.
        const auto head =
            ContainerHeader::forPayload(ContainerType::DATA, code, pending.transactionId, outData->size()).encode();
        NSData data(head.begin(), head.end());
        data.insert(data.end(), outData->begin(), outData->end());
        _client->send(Pipe::BULK_OUT, data);
    }
}

// Reports the end of a pass-through command to its delegate. Internal commands (open, info, close)
// end here silently, so callers can pass every waiting command without sorting them. If the
// delegate is gone, the result is dropped.
void ICDevice::_complete(Pending pending, NSDataPtr response, NSErrorPtr error) {
    if (pending.kind != Pending::Kind::PASS_THROUGH) return;
    auto delegate = pending.delegate.lock();
    if (!delegate) return;
    NSDataPtr inData;
    // An empty data phase is reported as null. Bytes that arrived before a failure are still
    // handed over together with the error.
    if (pending.inData && !pending.inData->empty()) inData = std::move(pending.inData);
    delegate->didSendPTPCommand(pending.command, inData, std::move(response), std::move(error),
                                std::move(pending.contextInfo));
}

// Runs on the main queue once a command has been matched to its answer and removed from _pending.
// A pass-through answer goes to its delegate as received, even with an error code in it; the
// internal kinds move the session along: open, then device info, then ready.
void ICDevice::_answered(Pending pending, NSDataPtr response) {
    const auto header = headerOf(*response);
    // 0 stands for an answer that is no response container. It equals neither accepted code, so
    // opening fails on it and closing reports an error.
    const uint16_t code = header && header->type == ContainerType::RESPONSE ? header->code : 0;
    auto delegate = this->delegate();
    switch (pending.kind) {
    case Pending::Kind::PASS_THROUGH: _complete(std::move(pending), std::move(response), nullptr); return;
    case Pending::Kind::OPEN_SESSION: {
        const bool opened = code == ResponseOK || code == ResponseSessionAlreadyOpen;
        {
            std::lock_guard lock(_mutex);
            // Moves on only from OPENING, so an answer cannot reopen a session that _gone has
            // closed.
            if (_session == Session::OPENING) _session = opened ? Session::OPEN : Session::CLOSED;
        }
        char text[80];
        // The text takes 53 characters with four hex digits, which leaves room in the 80 bytes.
        std::snprintf(text, sizeof text, "the device failed to open a session (response 0x%04x)", code);
        if (delegate)
            delegate->deviceDidOpenSessionWithError(*this, opened ? nullptr
                                                                  : makeError(ICReturnDeviceFailedToOpenSession, text));
        // Sent after the delegate heard that the session is open. Its answer, whatever the
        // response code, makes the device ready.
        if (opened) _send(Pending::Kind::DEVICE_INFO, GetDeviceInfoCode, {}, nullptr, nullptr, {}, nullptr);
        return;
    }
    case Pending::Kind::DEVICE_INFO:
        // The session may have closed, or the delegate gone, while the device info was on its way;
        // then nobody is told the device is ready.
        if (!hasOpenSession() || !delegate) return;
        delegate->deviceDidBecomeReady(*this);
        if (auto camera = std::dynamic_pointer_cast<ICCameraDeviceDelegate>(delegate)) {
            camera->deviceDidBecomeReadyWithCompleteContentCatalog(static_cast<ICCameraDevice&>(*this));
        }
        return;
    case Pending::Kind::CLOSE_SESSION: {
        std::map<uint32_t, Pending> waiting;
        {
            std::lock_guard lock(_mutex);
            // The session counts as closed even when the device answers with an error; the
            // delegate gets that error below. Commands still waiting are taken out under the lock
            // and failed after it, because their delegates may call back into this device and
            // _mutex is not recursive.
            _session = Session::CLOSED;
            waiting.swap(_pending);
        }
        for (auto& [id, other] : waiting) {
            _complete(std::move(other), nullptr, makeError(ICReturnSessionNotOpened, "the session was closed"));
        }
        if (delegate) {
            delegate->deviceDidCloseSessionWithError(
                *this, code == ResponseOK ? nullptr : makeError(ICReturnDeviceFailedToCloseSession, "close failed"));
        }
        return;
    }
    }
}

void ICDevice::_gone() {
    std::map<uint32_t, Pending> waiting;
    {
        std::lock_guard lock(_mutex);
        // Set once and not taken back: from here on _send refuses everything, and a device that
        // returns to the bus is represented by a new object.
        _removed = true;
        _session = Session::CLOSED;
        waiting.swap(_pending);
    }
    for (auto& [id, pending] : waiting) {
        _complete(std::move(pending), nullptr, makeError(ICReturnCommunicationErrorDeviceRemoved, "device removed"));
    }
}

// Collects one piece of a transfer. A bulk transfer fills _bulkHeader first; what follows goes to
// the waiting command's buffer if the header announces data for a known transaction, and otherwise
// to the small _bulkResponse. _transferEnd closes the transfer and resets this state.
void ICDevice::_transferPiece(Pipe pipe, std::span<const uint8_t> bytes) {
    std::lock_guard lock(_mutex);
    if (pipe == Pipe::INTERRUPT) {
        // The inner min keeps the unsigned subtraction from wrapping. With 1000 bytes held and a
        // piece of 64, room is 24, so 24 bytes are kept and the rest of the event is dropped.
        const size_t room = MaxSmallTransfer - std::min(MaxSmallTransfer, _interrupt.size());
        _interrupt.insert(_interrupt.end(), bytes.begin(),
                          bytes.begin() + static_cast<long>(std::min(room, bytes.size())));
        return;
    }
    if (pipe != Pipe::BULK_IN || _bulkDiscard) return;
    if (_bulkHeader.size() < ContainerHeaderSize) {
        // The header may arrive split. With the 12-byte container header, pieces of 5 and 20 bytes
        // give 5 and then 7 to the header, and the remaining 13 go on as payload.
        const size_t take = std::min(ContainerHeaderSize - _bulkHeader.size(), bytes.size());
        _bulkHeader.insert(_bulkHeader.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
        bytes = bytes.subspan(take);
        if (_bulkHeader.size() == ContainerHeaderSize) {
            const auto header = headerOf(_bulkHeader);
            if (header && header->type == ContainerType::DATA) {
                const auto waiting = _pending.find(header->transactionId);
                if (waiting != _pending.end()) {
                    // Shares the buffer with the waiting command, so the bytes appended below are
                    // already in its inData when the response completes it.
                    _bulkData = waiting->second.inData;
                    _bulkData->clear(); // a data phase sent again replaces the first
                    // Reserving only maps address space: pages are committed as bytes arrive, so a peer announcing
                    // more than it sends costs no memory, and a large object is never held twice while the
                    // buffer grows.
                    const auto announced = std::min(header->payloadSize().value_or(0), MaxDataReservation);
                    try {
                        _bulkData->reserve(static_cast<size_t>(announced));
                    } catch (const std::bad_alloc&) {
                        // grown as the bytes arrive, as without an announced length
                    }
                }
            }
        }
    }
    if (_bulkData) {
        _bulkData->insert(_bulkData->end(), bytes.begin(), bytes.end()); // grown as the bytes arrive
    } else if (_bulkResponse.size() + bytes.size() <= MaxSmallTransfer) {
        _bulkResponse.insert(_bulkResponse.end(), bytes.begin(), bytes.end());
    } else {
        _bulkDiscard = true;
    }
}

void ICDevice::_transferEnd(Pipe pipe) {
    if (pipe == Pipe::INTERRUPT) {
        std::shared_ptr<const NSData> event;
        {
            std::lock_guard lock(_mutex);
            event = std::make_shared<const NSData>(std::move(_interrupt));
            // A moved-from vector has no specified content, so it is cleared before the next event
            // is collected.
            _interrupt.clear();
        }
        _onMain([event](ICDevice& device) {
            // Checked when the event is delivered, not when it arrived: events outside an open
            // session are dropped.
            if (!device.hasOpenSession()) return;
            if (auto delegate = std::dynamic_pointer_cast<ICCameraDeviceDelegate>(device.delegate())) {
                delegate->cameraDeviceDidReceivePTPEvent(static_cast<ICCameraDevice&>(device), event);
            }
        });
        return;
    }
    if (pipe == Pipe::BULK_IN) _bulkInEnded();
}

// Decides what a finished bulk transfer was. A data phase completes nothing, as its command waits
// on for the response; anything else either answers a waiting command or is reported as
// unsolicited. The decision and the reset happen under one lock, the reporting afterwards on the
// main queue.
void ICDevice::_bulkInEnded() {
    std::optional<Pending> answered;
    NSDataPtr response;
    bool unsolicited = false;
    {
        std::lock_guard lock(_mutex);
        const auto header = headerOf(_bulkHeader);
        // Joins header and rest into the answer as received; a transfer shorter than a header is
        // kept too.
        NSData whole = _bulkHeader;
        whole.insert(whole.end(), _bulkResponse.begin(), _bulkResponse.end());
        // The header check covers data for a transaction that is not waiting: there _bulkData is
        // null, and the transfer is dropped without an error.
        const bool dataPhase = _bulkData != nullptr || (header && header->type == ContainerType::DATA);
        if (!dataPhase) {
            auto waiting = _pending.end();
            if (header && header->type == ContainerType::RESPONSE) {
                waiting = _pending.find(header->transactionId);
            } else if (!_pending.empty()) {
                // The map is ordered by transaction id, so begin() is the lowest one: with 4 and 7
                // waiting, 4 gets the answer.
                waiting = _pending.begin(); // bytes that are no container answer the oldest command
            }
            if (waiting != _pending.end()) {
                answered = std::move(waiting->second);
                _pending.erase(waiting);
                response = std::make_shared<const NSData>(std::move(whole));
            } else {
                unsolicited = true;
            }
        }
        _bulkHeader.clear();
        // Gives up the reader's reference only; the waiting command keeps the buffer with its
        // bytes.
        _bulkData.reset();
        _bulkResponse.clear();
        _bulkDiscard = false;
    }
    if (answered) {
        _onMain([pending = std::move(*answered), response](ICDevice& device) mutable {
            device._answered(std::move(pending), response);
        });
    } else if (unsolicited) {
        _onMain([](ICDevice& device) {
            if (auto delegate = device.delegate()) {
                delegate->deviceDidEncounterError(
                    device, makeError(ICReturnReceivedUnsolicitedData, "an answer to no command waiting"));
            }
        });
    }
}

// Posted like the answers before it, so those are delivered before the removal. With the browser
// gone nobody reports the removal, but the waiting commands must still fail.
void ICDevice::_disconnected() {
    post([self = weak_from_this(), browser = _browser] {
        auto device = self.lock();
        if (!device) return;
        if (auto owner = browser.lock()) {
            owner->_lost(device);
        } else {
            device->_gone();
        }
    });
}

template <typename Work>
void ICDevice::_onMain(Work work) {
    post([self = weak_from_this(), work = std::move(work)]() mutable {
        if (auto device = self.lock()) work(*device);
    });
}

// ---- ICDeviceBrowser

std::shared_ptr<ICDeviceBrowser> ICDeviceBrowser::create() {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<ICDeviceBrowser>(new ICDeviceBrowser());
}

ICDeviceBrowser::~ICDeviceBrowser() {
    // First, because the watcher thread uses this object's members until it is joined.
    stop();
    std::vector<std::shared_ptr<ICDevice>> devices;
    {
        std::lock_guard lock(_mutex);
        // The devices are swapped into a local vector so that their destructors, which end reader
        // threads, run after the lock is released.
        devices.swap(_devices);
        _known.clear();
    }
}

std::shared_ptr<ICDeviceBrowserDelegate> ICDeviceBrowser::delegate() const {
    std::lock_guard lock(_mutex);
    return _delegate.lock();
}

void ICDeviceBrowser::setDelegate(std::weak_ptr<ICDeviceBrowserDelegate> delegate) {
    std::lock_guard lock(_mutex);
    _delegate = std::move(delegate);
}

ICDeviceTypeMask ICDeviceBrowser::browsedDeviceTypeMask() const {
    std::lock_guard lock(_mutex);
    return _mask;
}

void ICDeviceBrowser::setBrowsedDeviceTypeMask(ICDeviceTypeMask mask) {
    std::lock_guard lock(_mutex);
    _mask = mask;
}

void ICDeviceBrowser::start() {
    std::lock_guard lock(_mutex);
    if (_browsing) return;
    // Read on each start, so a changed variable takes effect after stop and start.
    const char* bus = std::getenv(simcam::bus::BusFolderVariable);
    _bus = bus ? bus : "";
    _browsing = true;
    _stopping = false;
    _watcher = std::thread([this] { _watch(); });
}

// Ends the watching but leaves _devices and _known alone: found devices stay connected and listed,
// and a later start does not report them again.
void ICDeviceBrowser::stop() {
    std::thread watcher;
    {
        std::lock_guard lock(_mutex);
        if (!_browsing) return;
        _browsing = false;
        _stopping = true;
        // The thread is moved out to be joined without the lock, since _watch needs _mutex to see
        // _stopping and finish; joining under the lock would deadlock.
        watcher = std::move(_watcher);
    }
    _changed.notify_all();
    if (watcher.joinable()) watcher.join();
}

bool ICDeviceBrowser::isBrowsing() const {
    std::lock_guard lock(_mutex);
    return _browsing;
}

std::vector<std::shared_ptr<ICDevice>> ICDeviceBrowser::devices() const {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<ICDevice>> reported;
    for (const auto& device : _devices) {
        // Filters on each call, so a changed mask shows at once. With mask 0x101 a camera (0x101)
        // gives 1 and is listed; a scanner (0x102) shares just the location bit, which 0xFF
        // removes.
        if ((device->type() & _mask & 0xFF) != 0) reported.push_back(device);
    }
    return reported;
}

// Loop of the watcher thread. The folder is scanned and the sockets opened without the lock, so
// calls on the main thread do not wait for the file system; the lock is taken briefly to check or
// change shared state.
void ICDeviceBrowser::_watch() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        const auto folder = _bus;
        lock.unlock();
        std::vector<std::filesystem::path> paths;
        // With no folder there is nothing to scan, but the loop keeps waiting until stop ends it.
        if (!folder.empty()) paths = BusClient::devices(folder);
        for (const auto& path : paths) {
            {
                std::lock_guard check(_mutex);
                // Known paths are skipped, so a connected device is not opened a second time.
                // _lost takes the path out again.
                if (_stopping || _known.count(path)) continue;
            }
            auto client = BusClient::open(path);
            if (!client) continue; // not ready, or gone already: the next scan looks again
            const bool camera = client->announcement().kind == simcam::bus::DeviceKind::CAMERA;
            // Built with new because the constructors are not public and the browser reaches them
            // as a friend. The device gets a weak reference to the browser, which avoids a cycle
            // with _devices.
            std::shared_ptr<ICDevice> device(camera ? new ICCameraDevice(std::move(client), weak_from_this())
                                                    : new ICDevice(std::move(client), weak_from_this()));
            {
                std::lock_guard add(_mutex);
                // stop may have come while the socket was being opened. The device is then dropped
                // unreported, and its path stays unknown so that a later start can find it.
                if (_stopping) break;
                _known.insert(path);
            }
            post([self = weak_from_this(), device] {
                if (auto browser = self.lock()) browser->_found(device);
            });
            device->_start(); // after the arrival is posted, so nothing of the device comes before it
        }
        lock.lock();
        // Wakes early when stop notifies; the predicate also catches a stop that came during the
        // scan.
        _changed.wait_for(lock, ScanInterval, [this] { return _stopping; });
    }
}

void ICDeviceBrowser::_found(std::shared_ptr<ICDevice> device) {
    std::shared_ptr<ICDeviceBrowserDelegate> delegate;
    bool reported = false;
    {
        std::lock_guard lock(_mutex);
        // Listed even when the mask hides it, so that devices() can show it after the mask is
        // widened.
        _devices.push_back(device);
        reported = (device->type() & _mask & 0xFF) != 0;
        delegate = _delegate.lock();
    }
    if (reported && delegate) delegate->deviceBrowserDidAddDevice(*this, device, false);
}

void ICDeviceBrowser::_lost(const std::shared_ptr<ICDevice>& device) {
    // Before the removal is reported, so each waiting command's completion comes ahead of
    // didRemoveDevice.
    device->_gone();
    std::shared_ptr<ICDeviceBrowserDelegate> delegate;
    bool reported = false;
    {
        std::lock_guard lock(_mutex);
        const auto found = std::find(_devices.begin(), _devices.end(), device);
        if (found != _devices.end()) {
            reported = (device->type() & _mask & 0xFF) != 0;
            _devices.erase(found);
        }
        // Lets the watcher open the same path again when a device comes back there.
        _known.erase(device->_client->path());
        delegate = _delegate.lock();
    }
    // A device that is not in the list or that the mask hides leaves without a report, to its own
    // delegate as well.
    if (!reported) return;
    if (auto own = device->delegate()) own->didRemoveDevice(*device);
    if (delegate) delegate->deviceBrowserDidRemoveDevice(*this, device, false);
}
