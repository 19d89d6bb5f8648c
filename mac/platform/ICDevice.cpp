// The devices of the ImageCaptureCore stand-in: sessions, PTP pass-through and the relay of the host device's
// reports to the main run loop.
#include <cstdio>

#include "platform/ImageCaptureCore.h"
#include "platform/ImageCaptureCoreInternal.h"

using macplatform::makeError;
using macplatform::post;

namespace {

constexpr uint16_t OpenSessionCode = 0x1002;
constexpr uint16_t CloseSessionCode = 0x1003;
constexpr uint16_t GetDeviceInfoCode = 0x1001;
constexpr uint16_t ResponseOK = 0x2001;
constexpr uint16_t ResponseSessionAlreadyOpen = 0x201E;
// Zero is not a valid id for a PTP session, so the single session a device opens here uses 1.
constexpr uint32_t SessionId = 1;

} // namespace

ICDevice::ICDevice(std::shared_ptr<PtpHostDevice> host, std::weak_ptr<ICDeviceBrowser> browser)
    : _browser(std::move(browser)), _host(std::move(host)) {
    const auto& announced = _host->description();
    _name = announced.productName;
    _type = (announced.camera ? ICDeviceTypeCamera : ICDeviceTypeScanner) | ICDeviceLocationTypeLocal;
    if (announced.ptp) _capabilities.emplace_back(ICCameraDeviceCanAcceptPTPCommands);
    _capabilities.emplace_back(ICDeviceCanEjectOrDisconnect);
    _usbVendorID = announced.vendorId;
    _usbProductID = announced.productId;
    _usbLocationID = announced.locationId;
    _persistentID = announced.devicePath;
}

ICDevice::~ICDevice() = default;

// Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
// device; ICDeviceBrowser::_discovered() calls it right after creating one.
void ICDevice::_listen() {
    _relay = std::make_shared<Relay>(weak_from_this());
    _host->setObserver(_relay);
}

// Returns a strong reference, so the delegate lives through the caller's use of it, or null once
// it has gone.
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
        // OPENING also blocks a second request, so repeated calls send one command; a call made
        // while opening, open or removed returns without any report.
        if (_session != Session::CLOSED || _removed) return;
        _session = Session::OPENING;
    }
    _send(Pending::Kind::OPEN_SESSION, OpenSessionCode, {SessionId}, nullptr, nullptr, {}, nullptr);
}

void ICDevice::requestCloseSession() {
    {
        std::lock_guard lock(_mutex);
        // The session stays OPEN until the device answers the close, so other commands are still
        // accepted meanwhile. Those still waiting when the answer is handled are failed in
        // _answered().
        if (_session != Session::OPEN) return;
    }
    _send(Pending::Kind::CLOSE_SESSION, CloseSessionCode, {}, nullptr, nullptr, {}, nullptr);
}

void ICCameraDevice::requestSendPTPCommand(const NSData& command, NSDataPtr outData,
                                           std::weak_ptr<ICPTPCommandDelegate> delegate,
                                           std::shared_ptr<void> contextInfo) {
    // Shared because the waiting entry and later the delegate's callback hold the command beyond
    // this call.
    auto copy = std::make_shared<const NSData>(command);
    const auto head = ptpContainerHead(command);
    // Bytes that are no command container go straight to _complete() on the calling thread, with
    // no transaction id taken and nothing sent. The refusals made in _send() are posted instead.
    if (!head || head->type != PtpContainerHead::Command) {
        Pending refused;
        refused.command = copy;
        refused.delegate = std::move(delegate);
        refused.contextInfo = std::move(contextInfo);
        _complete(std::move(refused), nullptr, makeError(ICReturnReceivedUnsolicitedData, "not a PTP command"));
        return;
    }
    _send(Pending::Kind::PASS_THROUGH, head->code, {}, copy, std::move(outData), std::move(delegate),
          std::move(contextInfo));
}

// Takes a transaction id, records the command in `_pending` and then sends it. The entry leaves
// the map exactly when its outcome is settled: by an answer, by a close, by the device's loss or
// by a failed send below. Whoever removes it under `_mutex` is the one to complete it, so no
// command is completed twice.
void ICDevice::_send(Pending::Kind kind, uint16_t code, std::vector<uint32_t> params, NSDataPtr command,
                     NSDataPtr outData, std::weak_ptr<ICPTPCommandDelegate> delegate,
                     std::shared_ptr<void> contextInfo) {
    Pending pending;
    pending.kind = kind;
    pending.command = command;
    pending.delegate = std::move(delegate);
    pending.contextInfo = std::move(contextInfo);
    {
        std::lock_guard lock(_mutex);
        // Opening is the one command that may go out without an open session; requestOpenSession()
        // has already moved the state to OPENING.
        const bool allowed = !_removed && (kind == Pending::Kind::OPEN_SESSION || _session == Session::OPEN);
        const auto id = allowed ? _host->open(kind == Pending::Kind::OPEN_SESSION) : std::nullopt;
        if (!id) {
            // A command that was allowed but got no id means the host no longer takes commands, so
            // it is reported as a removal, as is any command after `_removed`. Only a device still
            // present without an open session gives "no session is open".
            _refuse(std::move(pending), allowed || _removed
                                            ? makeError(ICReturnCommunicationErrorDeviceRemoved, "device removed")
                                            : makeError(ICReturnSessionNotOpened, "no session is open"));
            return;
        }
        pending.transactionId = *id;
        // Session and device-info commands come without bytes, and their container is built here
        // because it needs the id just taken.
        if (!command) {
            pending.command =
                std::make_shared<const NSData>(ptpCommandContainer(code, *id, std::span<const uint32_t>(params)));
        }
        // Recorded before the send, since the answer may be relayed as soon as the command is out
        // and is ignored when its id is not found. The map gets a copy because the local one is
        // still read below without the lock.
        _pending[*id] = pending;
    }
    bool sent = _host->sendCommand(pending.transactionId, *pending.command);
    // The data phase follows only a command that went out, and only when there are bytes to send.
    if (sent && outData && !outData->empty()) sent = _host->sendData(pending.transactionId, code, *outData);
    if (sent) return;
    // The connection is going: the command fails now unless the device's loss already failed it.
    std::lock_guard lock(_mutex);
    const auto waiting = _pending.find(pending.transactionId);
    if (waiting == _pending.end()) return;
    Pending failed = std::move(waiting->second);
    _pending.erase(waiting);
    _refuse(std::move(failed), makeError(ICReturnCommunicationErrorDeviceRemoved, "device removed"));
}

// Posted rather than called because _send() holds `_mutex` here, and a delegate that reacts by
// sending another command would need that lock. The weak reference drops the report if the device
// is destroyed first.
void ICDevice::_refuse(Pending pending, NSErrorPtr error) {
    post([self = weak_from_this(), pending = std::move(pending), error]() mutable {
        if (auto device = self.lock()) device->_complete(std::move(pending), nullptr, error);
    });
}

// Only pass-through commands have a delegate of their own to tell; session and device-info
// commands end here silently. An expired delegate drops the result, and an empty data phase is
// handed over as null.
void ICDevice::_complete(Pending pending, NSDataPtr response, NSErrorPtr error) {
    if (pending.kind != Pending::Kind::PASS_THROUGH) return;
    auto delegate = pending.delegate.lock();
    if (!delegate) return;
    NSDataPtr inData;
    if (pending.inData && !pending.inData->empty()) inData = std::move(pending.inData);
    delegate->didSendPTPCommand(pending.command, inData, std::move(response), std::move(error),
                                std::move(pending.contextInfo));
}

// Runs after Relay::answered() has taken the entry out of `_pending` and released `_mutex`, so the
// delegates called from here may use the device again.
void ICDevice::_answered(Pending pending, NSDataPtr response) {
    const auto head = ptpContainerHead(*response);
    // An answer that cannot be parsed, or is no response container, becomes code 0 and so counts
    // as a failed open or close.
    const uint16_t code = head && head->type == PtpContainerHead::Response ? head->code : 0;
    auto delegate = this->delegate();
    switch (pending.kind) {
    case Pending::Kind::PASS_THROUGH: {
        // Read before the move below gives the entry away. The response is still handed over
        // together with the error.
        const bool cut = pending.cut;
        _complete(std::move(pending), std::move(response),
                  cut ? makeError(ICReturnReceivedIncompleteData, "the data phase did not match its announced length")
                      : nullptr);
        return;
    }
    case Pending::Kind::OPEN_SESSION: {
        // 0x201E says the camera already has a session, which serves as well as a new one; 0x2001
        // and 0x201E both lead to OPEN, anything else to CLOSED.
        const bool opened = code == ResponseOK || code == ResponseSessionAlreadyOpen;
        {
            std::lock_guard lock(_mutex);
            if (_session == Session::OPENING) _session = opened ? Session::OPEN : Session::CLOSED;
        }
        char text[80];
        std::snprintf(text, sizeof text, "the device failed to open a session (response 0x%04x)", code);
        if (delegate)
            delegate->deviceDidOpenSessionWithError(*this, opened ? nullptr
                                                                  : makeError(ICReturnDeviceFailedToOpenSession, text));
        // Device info is asked for after the delegate has heard of the open session; its answer is
        // what triggers the ready reports in the next case.
        if (opened) _send(Pending::Kind::DEVICE_INFO, GetDeviceInfoCode, {}, nullptr, nullptr, {}, nullptr);
        return;
    }
    case Pending::Kind::DEVICE_INFO:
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
            // The session ends whatever the code was; a code other than OK only adds an error to
            // the report. The map is emptied under the lock and its commands are completed outside
            // it, before the delegate hears of the close.
            _session = Session::CLOSED;
            waiting.swap(_pending);
        }
        for (auto& [id, other] : waiting) {
            _host->abandon(id);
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

// `_removed` is set in the same locked step that empties the map, so a concurrent _send() either
// has its entry failed here or is refused. A second call finds nothing left to fail.
void ICDevice::_gone() {
    std::map<uint32_t, Pending> waiting;
    {
        std::lock_guard lock(_mutex);
        _removed = true;
        _session = Session::CLOSED;
        waiting.swap(_pending);
    }
    for (auto& [id, pending] : waiting) {
        _complete(std::move(pending), nullptr, makeError(ICReturnCommunicationErrorDeviceRemoved, "device removed"));
    }
}

// Carries a host report over to the main run loop. It holds the device weakly, so reports still
// queued when the device is destroyed do nothing.
template <typename Work>
void ICDevice::Relay::_post(Work work) {
    post([device = _device, work = std::move(work)]() mutable {
        if (auto on = device.lock()) work(*on);
    });
}

void ICDevice::Relay::dataBegan(uint32_t transactionId, std::optional<uint64_t> announced) {
    _post([transactionId, announced](ICDevice& on) {
        std::lock_guard lock(on._mutex);
        const auto waiting = on._pending.find(transactionId);
        if (waiting != on._pending.end()) waiting->second.announced = announced;
    });
}

void ICDevice::Relay::dataEnded(uint32_t transactionId, PtpDataPool::Buffer data) {
    _post([transactionId, data = PtpDataPool::share(std::move(data))](ICDevice& on) {
        std::lock_guard lock(on._mutex);
        const auto waiting = on._pending.find(transactionId);
        if (waiting == on._pending.end()) return;
        auto& pending = waiting->second;
        // A transfer that broke off (or ran on) is a failed one, whatever the camera answers after it.
        pending.cut = pending.announced && (!data || data->size() != *pending.announced);
        pending.inData = pending.cut ? nullptr : data;
    });
}

void ICDevice::Relay::answered(uint32_t transactionId, std::vector<uint8_t> response) {
    _post([transactionId, bytes = std::make_shared<const NSData>(std::move(response))](ICDevice& on) {
        std::optional<Pending> answered;
        {
            // The entry is taken out first, so a second answer with the same id finds nothing. The
            // lock ends before _answered(), which takes it again.
            std::lock_guard lock(on._mutex);
            const auto waiting = on._pending.find(transactionId);
            if (waiting == on._pending.end()) return;
            answered = std::move(waiting->second);
            on._pending.erase(waiting);
        }
        on._answered(std::move(*answered), bytes);
    });
}

void ICDevice::Relay::unsolicited() {
    _post([](ICDevice& on) {
        if (auto delegate = on.delegate()) {
            delegate->deviceDidEncounterError(
                on, makeError(ICReturnReceivedUnsolicitedData, "an answer to no command waiting"));
        }
    });
}

void ICDevice::Relay::event(std::vector<uint8_t> container) {
    _post([event = std::make_shared<const NSData>(std::move(container))](ICDevice& on) {
        // Events that reach the main loop outside an open session are dropped.
        if (!on.hasOpenSession()) return;
        if (auto delegate = std::dynamic_pointer_cast<ICCameraDeviceDelegate>(on.delegate())) {
            delegate->cameraDeviceDidReceivePTPEvent(static_cast<ICCameraDevice&>(on), event);
        }
    });
}

void ICDevice::Relay::lost() {
    _post([](ICDevice& on) {
        // While the browser lives, its _lost() calls _gone() and also unlists and reports the
        // device; without a browser only the waiting commands are failed.
        if (auto owner = on._browser.lock()) {
            owner->_lost(on.shared_from_this());
        } else {
            on._gone();
        }
    });
}
