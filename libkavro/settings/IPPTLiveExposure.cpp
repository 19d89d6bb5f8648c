// The live exposure data of a vendor-PTP connection: the exposure the camera uses during live view, read from its
// live properties at most every 200 ms.
#include "settings/IPPTLiveExposure.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/ExposureProgramSettingHandler.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/SettingAnswers.h"

#include <unordered_map>

namespace libkavro {

using setting_answers::logLine;

namespace {

constexpr std::chrono::milliseconds LiveExposureInterval{200};
constexpr IPPTKavroPropCode LiveSensitivity = codeValue(IPPTPropCode::LiveSensitivity);
constexpr IPPTKavroPropCode LiveExposureTime = codeValue(IPPTPropCode::LiveExposureTime);
constexpr IPPTKavroPropCode LiveAperture = codeValue(IPPTPropCode::LiveAperture);
// Unlike the three codes above, this one is the ordinary property itself, so the table below maps
// it to itself.
constexpr IPPTKavroPropCode LiveExposureCompensation = codeValue(IPPTPropCode::ExposureBiasCompensation);

// The static property whose database rows describe a live property's values.
const std::unordered_map<IPPTKavroPropCode, IPPTKavroPropCode> liveToStaticPropCode{
    {LiveSensitivity, codeValue(IPPTPropCode::ExposureIndex)},
    {LiveExposureTime, codeValue(IPPTPropCode::ExposureTime)},
    {LiveAperture, codeValue(IPPTPropCode::Aperture)},
    {LiveExposureCompensation, codeValue(IPPTPropCode::ExposureBiasCompensation)},
};

} // namespace

// Stores the handles and does nothing more. The service builds this object as a member while it is
// still under construction itself, so nothing here may call into it or use its shared_from_this.
IPPTLiveExposure::IPPTLiveExposure(IPPTSettingServiceImpl& service, std::weak_ptr<IPPTConnectionServiceImpl> connection,
                                   std::weak_ptr<QueueServiceImpl> queue, std::weak_ptr<DbService> dbService,
                                   CameraModel cameraModel)
    : _service(service),
      _connection(std::move(connection)),
      _queue(std::move(queue)),
      _dbService(std::move(dbService)),
      _cameraModel(cameraModel) {}

// Copying under the lock gives the reader fields that belong together. A property that has not
// been read yet is an absent field.
LiveExposureData IPPTLiveExposure::data() const {
    std::lock_guard lock(_liveExposureMutex);
    return _liveExposureData;
}

// update erases a code before it queues the read, so a change registered while that read is under
// way makes the code pending again and is not lost.
void IPPTLiveExposure::registerPropertyForUpdate(IPPTKavroPropCode code) {
    std::lock_guard lock(_liveExposureMutex);
    _pendingLiveExposureProperties.insert(code);
}

// update calls the clock with the mutex held, so a clock must not call into this object. The time
// of the last read is kept, and the next interval is measured from it with the new clock.
void IPPTLiveExposure::setClock(Clock clock) {
    std::lock_guard lock(_liveExposureMutex);
    _liveExposureClock = std::move(clock);
}

// Takes at most one code out of the pending set per call. The early returns for a missing
// connection, queue or info service come before anything is erased, so the codes wait for a later
// call.
void IPPTLiveExposure::update() {
    const auto connection = _connection.lock();
    if (!connection) {
        return;
    }
    const auto queue = _queue.lock();
    const auto info = connection->getInfoServiceImpl();
    if (!queue || !info) {
        return;
    }
    // Asked before the lock is taken, which stays a leaf.
    const bool liveApertureReported = info->isFeatureSupported(Feature::AUTO_FOCUS);
    IPPTKavroPropCode live = 0;
    std::optional<IPPTKavroPropCode> staticCode;
    {
        std::lock_guard lock(_liveExposureMutex);
        if (_pendingLiveExposureProperties.empty()) {
            return;
        }
        const auto now = _liveExposureClock();
        // Without an earlier read the first one goes at once. After a read at 0 ms, a call at 199
        // ms leaves the set as it is and a call at 200 ms goes ahead.
        if (_lastLiveExposureUpdate && now - *_lastLiveExposureUpdate < LiveExposureInterval) {
            return;
        }
        // The set has no order, so which code goes first is not fixed. Four mapped codes pending
        // together need four calls, at the earliest at 0, 200, 400 and 600 ms.
        live = *_pendingLiveExposureProperties.begin();
        _pendingLiveExposureProperties.erase(_pendingLiveExposureProperties.begin());
        // The record is filled in right here, as not automatic and read-only, and no operation is
        // queued; the interval restarts as it does for a real read.
        if (live == LiveAperture && !liveApertureReported) {
            // Without autofocus the camera reports no live aperture.
            _liveExposureData.aperture = LiveExposureDataField{SettingValue::UNKNOWN, "UNKNOWN", false, true};
            _lastLiveExposureUpdate = now;
            return;
        }
        // The interval counts from the choice of the code, not from the camera's answer. The code
        // is already erased, so a read that fails later is not repeated until the property is
        // registered again.
        if (const auto found = liveToStaticPropCode.find(live); found != liveToStaticPropCode.end()) {
            staticCode = found->second;
            _lastLiveExposureUpdate = now;
        }
    }
    if (!staticCode) {
        // Dropped without restarting the interval: the next pending code may go at once.
        logLine(LogLevel::ERROR, "Error finding static operation code for property code: " + to_hex_string(live));
        return;
    }
    logLine(LogLevel::DEBUG,
            "Creating Live Exposure update operation for property code: " + to_hex_string(*staticCode));
    // The camera is asked for the live property; the static code travels along in the callback and
    // serves to decode the answer.
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::GetDevicePropDesc)
                         .arguments({live})
                         .disableLogging()
                         .build(connection);
    // The owner held keeps this object alive until the answer has landed.
    operation->onFinishedAsync = [owner = _service.shared_from_this(), this, live,
                                  code = *staticCode](const IPPTOperationResult& result) {
        _completeLiveExposureRead(live, code, result);
    };
    queue->getQHandler()->add(
        queue->createQTaskFromTask(queue->createTask(Priority::HIGH), {std::move(operation)}, QTask::Tag::NONE));
}

// Works in three steps: decode the answer, ask the service for its rules, then store everything
// under one lock. Until the last step readers keep getting the earlier record.
void IPPTLiveExposure::_completeLiveExposureRead(IPPTKavroPropCode live, IPPTKavroPropCode staticCode,
                                                 const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    std::optional<SettingResult> parsed;
    if (data && !data->empty()) {
        parsed = IPPTSettingUtils::parseDevicePropDescAnswer(_dbService, _cameraModel, *data, live, std::nullopt,
                                                             std::nullopt, staticCode);
    }
    if (!parsed) {
        logLine(LogLevel::ERROR, "Error updating live exposure data.");
        return;
    }
    const SettingValueInfo current = SettingServiceImpl::getCurrentValueInfo(*parsed);
    // Asked before the lock is taken: each may read the camera and wait for it.
    bool automatic = false;
    // Exposure compensation has no branch here, so its field is stored as not automatic.
    if (live == LiveExposureTime) {
        automatic = ExposureProgramSettingHandler::isExposureTimeAuto(_service, true);
    } else if (live == LiveAperture) {
        automatic = ExposureProgramSettingHandler::isApertureAuto(_service, true);
    } else if (live == LiveSensitivity) {
        automatic = ExposureProgramSettingHandler::isSensitivityAuto(_service, true);
    }
    // All four rules are asked for, whichever property was read, because a recording that starts
    // or ends changes them together: a sensitivity answer during a recording also marks a stored
    // aperture read-only.
    const bool apertureReadOnly = _service.isSettingReadOnly(SettingType::APERTURE);
    const bool sensitivityReadOnly = _service.isSettingReadOnly(SettingType::SENSITIVITY);
    const bool exposureTimeReadOnly = _service.isSettingReadOnly(SettingType::EXPOSURE_TIME);
    const bool compensationReadOnly = _service.isSettingReadOnly(SettingType::EXPOSURE_COMPENSATION);

    std::lock_guard lock(_liveExposureMutex);
    // The false for read-only is a placeholder, replaced by the setReadOnly calls below before the
    // lock is released.
    const LiveExposureDataField field{current.value, current.name, automatic, false};
    auto& record = _liveExposureData;
    if (live == LiveExposureCompensation) {
        record.exposureCompensation = field;
    } else if (live == LiveExposureTime) {
        record.exposureTime = field;
    } else if (live == LiveAperture) {
        record.aperture = field;
    } else if (live == LiveSensitivity) {
        record.sensitivity = field;
    }
    const auto setReadOnly = [](std::optional<LiveExposureDataField>& f, bool readOnly) {
        // A property that was never read stays absent instead of turning into a field with a
        // read-only flag and no value.
        if (f) {
            f->readOnly = readOnly;
        }
    };
    setReadOnly(record.aperture, apertureReadOnly);
    setReadOnly(record.sensitivity, sensitivityReadOnly);
    setReadOnly(record.exposureTime, exposureTimeReadOnly);
    setReadOnly(record.exposureCompensation, compensationReadOnly);
}

} // namespace libkavro
