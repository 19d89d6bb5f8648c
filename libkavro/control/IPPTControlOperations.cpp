// The camera control entry points of the vendor control service, handed to the shutter controller and the camera
// commands, and the autofocus-state and self-timer refreshes.
#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "control/ControlAnswers.h"
#include "control/SettingSwitch.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace libkavro {

using control_answers::failedResult;
using control_answers::operationOf;
using control_answers::Prefix;
using control_answers::succeeded;

namespace {

// Bytes in one 32-bit property value. The self-timer accepts a longer answer and reads its first
// four bytes; the autofocus state requires exactly this size.
constexpr size_t PropertyValueSize = 4;

} // namespace

// Shutter.

ControlService::TaskHandle IPPTControlServiceImpl::pressShutter(Callback callback) {
    return _shutterController.pressShutter(std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::releaseShutter(Callback callback) {
    return _shutterController.releaseShutter(std::move(callback));
}

// Camera commands.

ControlService::TaskHandle IPPTControlServiceImpl::setTouchAFMode(Callback callback) {
    // `ControlServiceImpl::setAutoFocusMode` checks the camera's features before it calls this
    // method or `setAutoAFMode`. A direct call skips that check.
    return _commands.setTouchAFMode(std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::setAutoAFMode(Callback callback) {
    return _commands.setAutoAFMode(std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::setFocusPoint(const PointFloat2d& point, Callback callback) {
    // The point is given as fractions of the frame, 0 to 1 on each axis, not in pixels; the
    // conversion needs a sensor size, so it fails until one is known.
    return _commands.setFocusPoint(point, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::setCaptureMode(CaptureMode mode, Callback callback) {
    // Sends the change to the camera, whereas `ControlServiceImpl::setCaptureMode` only tells the
    // recording manager. A refusal by the recording manager leaves here as an exception, not
    // through the callback.
    return _commands.setCaptureMode(mode, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::setRemoteStatus(RemoteFunction function, RemoteStatus status,
                                                                   Callback callback) {
    // Sends the status to the camera, in place of the "not supported" answer `ControlServiceImpl`
    // gives.
    return _commands.setRemoteStatus(function, status, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::sendControlConnectionCommand(IPPTControlConnectionCommand command,
                                                                                IPPTControlConnectionService service,
                                                                                Callback callback) {
    // The Wi-Fi and pairing methods below all come through here, so its rules hold for them too: a
    // null callback means that nothing is sent.
    return _commands.sendControlConnectionCommand(command, service, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::enableWifi(Callback callback) {
    return sendControlConnectionCommand(IPPTControlConnectionCommand::ENABLE, IPPTControlConnectionService::WIFI,
                                        std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::disableWifi(Callback callback) {
    return sendControlConnectionCommand(IPPTControlConnectionCommand::DISABLE, IPPTControlConnectionService::WIFI,
                                        std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::enablePairing(Callback callback) {
    // Pairing goes with the BLUETOOTH service, so the arguments sent are 2 and 1; `disablePairing`
    // sends 3 and 1.
    return sendControlConnectionCommand(IPPTControlConnectionCommand::ENABLE_PAIRING,
                                        IPPTControlConnectionService::BLUETOOTH, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::disablePairing(Callback callback) {
    return sendControlConnectionCommand(IPPTControlConnectionCommand::DISABLE_PAIRING,
                                        IPPTControlConnectionService::BLUETOOTH, std::move(callback));
}

// Looks.

ControlService::TaskHandle IPPTControlServiceImpl::listLooks(Callback callback) {
    return _looks.listLooks(std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::uploadLook(const std::string& id, const std::string& name,
                                                              const std::vector<uint8_t>& lut,
                                                              const std::vector<uint8_t>& icon, Callback callback) {
    return _looks.uploadLook(id, name, lut, icon, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::deleteLook(const std::string& id, Callback callback) {
    return _looks.deleteLook(id, std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::getActiveLook(Callback callback) {
    return _looks.getActiveLook(std::move(callback));
}

ControlService::TaskHandle IPPTControlServiceImpl::setActiveLook(const std::string& id, Callback callback) {
    return _looks.setActiveLook(id, std::move(callback));
}

// Camera events: the self-timer and the autofocus state.

void IPPTControlServiceImpl::refreshSelfTimerStatus() {
    // The outer lambda has no use for the service it is given and just returns the step that
    // stores the answer. That step receives the service as an argument, so it captures nothing
    // that could dangle.
    _readOnEvent(IPPTPropCode::SelfTimerStatus, Priority::REAL_TIME, false, [](IPPTControlServiceImpl&) -> ApplyRead {
        return [](IPPTControlServiceImpl& self, const IPPTOperationResult& result) { self._storeSelfTimer(result); };
    });
}

void IPPTControlServiceImpl::_storeSelfTimer(const IPPTOperationResult& result) {
    // A failed read gives no data and leaves the self-timer as it was.
    const auto* data = result.dataIfSucceeded();
    // A shorter answer holds no count; it changes nothing.
    if (!data || data->size() < PropertyValueSize) return;
    // The count is signed and comes lowest byte first: 0A 00 00 00 reads as 10 seconds, FF FF FF
    // FF as -1.
    RawDataReader reader(*data, LSB_FIRST);
    const int32_t remaining = reader.getInt32();
    // -1 means that no self-timer is running and clears the count. Zero is not the same: it is
    // passed on as zero seconds remaining.
    if (remaining == -1) {
        _recordingManager.updateSelfTimer(std::nullopt);
        return;
    }
    LogStream::debug(DefaultLogTag) << Prefix << remaining << " self-timer " << (remaining == 1 ? "second" : "seconds")
                                    << " remaining";
    _recordingManager.updateSelfTimer(Seconds(std::chrono::seconds(remaining)));
}

void IPPTControlServiceImpl::updateAutoFocusState() {
    // The request keeps only a weak reference, so a waiting read does not hold the service alive.
    const std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    _eventReads.request(IPPTPropCode::AutoFocusState, [weak](const EventReads::Answer& answer) {
        const auto self = weak.lock();
        // The result tells whether a read was queued; it is false too when the service is gone.
        // `answer.done` runs only after a queued read has completed.
        return self && self->_queueAutoFocusRead([answer] { answer.done(); });
    });
}

void IPPTControlServiceImpl::pollAutoFocusState() {
    // One poll is in flight at a time: `exchange` returns true while an earlier one waits, and the
    // new call is dropped instead of piling up reads.
    if (_autoFocusPollQueued.exchange(true)) return;
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    const bool queued = _queueAutoFocusRead([weak] {
        if (const auto self = weak.lock()) self->_autoFocusPollQueued = false;
    });
    // Nothing was queued, so the lambda above will not run. Without this reset, each later poll
    // would return at the first line.
    if (!queued) _autoFocusPollQueued = false;
}

// Shared by the event path and the poll. When it returns false, `done` is not called and the
// caller has to clean up itself.
bool IPPTControlServiceImpl::_queueAutoFocusRead(std::function<void()> done) {
    const auto connection = _vendorConnection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue || !_worker.running()) return false;
    auto read = operationOf(connection, IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::AutoFocusState)});
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    // The state is stored before `done` runs, so whoever is told of the completion finds the new
    // value in place. `done` also runs when the read failed or the service is gone, so the
    // caller's bookkeeping does not stay stuck.
    read->onFinished = [weak, done](const IPPTOperationResult& result) {
        if (const auto self = weak.lock()) self->_storeAutoFocusState(result);
        if (done) done();
    };
    queue->getQHandler()->add(queue->createQTask({read}, Priority::REAL_TIME, QTask::Tag::NONE));
    return true;
}

void IPPTControlServiceImpl::_storeAutoFocusState(const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    if (!data) {
        LogStream::error(DefaultLogTag) << "IPPTControlService: failed to get autofocus state";
        return;
    }
    // Both early returns keep the last known state; a failed or malformed read does not reset it
    // to UNKNOWN.
    if (data->size() != PropertyValueSize) {
        LogStream::error(DefaultLogTag) << Prefix << "could not determine autofocus state";
        return;
    }
    RawDataReader reader(*data, LSB_FIRST);
    const uint32_t value = reader.getUint32();
    // The range is checked on the raw number, before the cast, and anything above UNKNOWN becomes
    // UNKNOWN. This relies on UNKNOWN having the highest number in the enumeration.
    const auto state = value <= static_cast<uint32_t>(AutoFocusState::UNKNOWN) ? static_cast<AutoFocusState>(value)
                                                                               : AutoFocusState::UNKNOWN;
    _autoFocusState = state;
    LogStream::debug(DefaultLogTag) << "IPPTControlService: autoFocusState changed to " << state;
}

} // namespace libkavro
