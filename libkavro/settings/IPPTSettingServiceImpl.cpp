#include "settings/IPPTSettingServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "db/DbConstants.h"
#include "db/PObject.h"
#include "foundation/IPPTSerialization.h"
#include "foundation/IPPTStreamType.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"
#include "foundation/StringUtils.h"
#include "queue/engine/PendingAnswer.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/SettingAnswers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <iterator>
#include <variant>

namespace libkavro {

using setting_answers::answerOnThisThread;
using setting_answers::failedResult;
using setting_answers::logLine;

namespace {

constexpr IPPTKavroPropCode SensitivityPushPropCode = codeValue(IPPTPropCode::SensitivityPush);
constexpr IPPTKavroPropCode ExposureTimeLowerBoundPropCode = codeValue(IPPTPropCode::ExposureTimeLowerBound);
constexpr IPPTKavroPropCode ExposureTimeUpperBoundPropCode = codeValue(IPPTPropCode::ExposureTimeUpperBound);
constexpr IPPTKavroPropCode AperturePropCode = codeValue(IPPTPropCode::Aperture);
constexpr uint32_t SupportedStreamsPropCode = codeValue(IPPTPropCode::SupportedStreams);
constexpr IPPTKavroPropCode ColormodePropCode = codeValue(IPPTPropCode::ColorMode);
// Which of the two colour-mode codes applies is not fixed per model here; colormodeTarget decides
// it from the camera's answer.
constexpr IPPTKavroPropCode ColormodeAlternativePropCode = codeValue(IPPTPropCode::ColorModeAlternative);

// Bodies without aperture control.
constexpr std::array<CameraModel, 8> modelsWithoutApertureControl{
    CameraModel::KAVRO_ORVAN4,  CameraModel::KAVRO_ORVAN4_N, CameraModel::KAVRO_ORVAN4_K, CameraModel::KAVRO_DROLM,
    CameraModel::KAVRO_VASCREN, CameraModel::KAVRO_ZEMPO,    CameraModel::KAVRO_TEVU,     CameraModel::KAVRO_FESK,
};

// The code of a transaction that did not succeed.
ResultCode failureCode(const IPPTOperationResult& result) {
    // Failure data from the transaction takes precedence, as it says more than the status; a
    // result without it, such as one that was never carried out, is judged by its status.
    const auto& failed = result.getFailedData();
    return failed ? operationFailedDataToResultCode(*failed) : qCommandResultToResultCode(result);
}

// The colour-mode property of this body, chosen by its SupportedStreams; the failure code when that cannot be read.
std::variant<IPPTKavroPropCode, ResultCode>
colormodeTarget(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    // executeTyped hands back the finished result, so this call waits for the camera. It is made
    // from the body of a synchronous queue task, not from the thread that asked for the setting.
    const auto streams = IPPTQOperationBuilder()
                             .operationCode(IPPTOpCode::GetDevicePropValue)
                             .arguments({SupportedStreamsPropCode})
                             .build(connection)
                             ->executeTyped();
    const auto* data = streams->dataIfSucceeded();
    if (!data) {
        return failureCode(*streams);
    }
    RawDataReader reader(*data, LSB_FIRST);
    // Four bytes must be there before getUint32 may read them, lowest byte first: 01 00 00 00
    // gives 1. Bytes after the fourth are ignored.
    if (!reader.hasBytesAvailable(4)) {
        logLine(LogLevel::ERROR, "IPPTSettingServiceImpl: SupportedStreams answer too short");
        return ResultCode::OPERATION_FAILED;
    }
    const uint32_t supported = reader.getUint32();
    return isVideoStream(supported) ? ColormodePropCode : ColormodeAlternativePropCode;
}

} // namespace

// A null connection is accepted: the model is then UNKNOWN and later calls answer with a failure.
// Members are initialised in the order the class declares them, not in the order written here, so
// _cameraModel must stay declared before _liveExposure, which receives it.
IPPTSettingServiceImpl::IPPTSettingServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                               const std::shared_ptr<DbService>& dbService)
    : SettingServiceImpl(dbService, connection ? connection->getQueueService() : nullptr, connection),
      _connection(connection),
      _cameraModel(connection && connection->getInfoServiceImpl()
                       ? connection->getInfoServiceImpl()->getCameraModelDetails().model
                       : CameraModel::UNKNOWN),
      _apertureStepSets{{ApertureStep::FULL, ApertureSteps::ipptFullSteps},
                        {ApertureStep::HALF, ApertureSteps::ipptHalfSteps},
                        {ApertureStep::THIRD, ApertureSteps::ipptThirdSteps}},
      _liveExposure(*this, connection, _queueService, dbService, _cameraModel),
      _copyright(connection) {}

IPPTSettingServiceImpl::~IPPTSettingServiceImpl() { logLine(LogLevel::DEBUG, "Destructing setting service"); }

LiveExposureData IPPTSettingServiceImpl::getLiveExposureData() const { return _liveExposure.data(); }

void IPPTSettingServiceImpl::updateLiveExposureData() { _liveExposure.update(); }

void IPPTSettingServiceImpl::registerLiveExposurePropertyForUpdate(IPPTKavroPropCode code) {
    _liveExposure.registerPropertyForUpdate(code);
}

void IPPTSettingServiceImpl::setLiveExposureClock(IPPTLiveExposure::Clock clock) {
    _liveExposure.setClock(std::move(clock));
}

Coroutine<Result> IPPTSettingServiceImpl::getCopyrightInfoImpl() { return _copyright.read(); }

Coroutine<Result> IPPTSettingServiceImpl::setCopyrightInfoImpl(CopyrightInfo info) {
    return _copyright.write(std::move(info));
}

// Answers from the device info the connection already holds, without a transaction. There is no
// task to return, so null is the normal outcome here and not a sign of failure.
std::shared_ptr<Task> IPPTSettingServiceImpl::getSupportedSettings(bool, Priority,
                                                                   const std::shared_ptr<ResultCallback>& callback) {
    const auto connection = _connection.lock();
    if (!connection) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    std::vector<SettingType> types;
    for (const uint16_t code : connection->getDeviceInfo().devicePropertiesSupported) {
        // A property code the database cannot assign to a setting type is passed over, so the list
        // holds what this library can name and not everything the camera reports.
        if (const auto type = IPPTSettingUtils::lookupSettingTypeFromPropCode(_dbService, code)) {
            types.push_back(*type);
        }
    }
    answerOnThisThread(callback, makeSettingTypeResult(std::move(types), std::nullopt));
    return nullptr;
}

// A null return means the callback has already been answered on this thread; a returned task means
// the answer follows later. A given task is extended with the new commands, otherwise one of
// NORMAL priority is created.
std::shared_ptr<Task> IPPTSettingServiceImpl::getSetting(SettingType type, const std::shared_ptr<TaskImpl>& givenTask,
                                                         const std::shared_ptr<ResultCallback>& callback) {
    const auto connection = _connection.lock();
    const auto queue = _lockQueue();
    if (!connection || !queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Gets a setting result with unknown values instead of a failedResult, and the camera is not
    // asked. This also happens when the info service is missing, since isApertureSupported then
    // says no.
    if (type == SettingType::APERTURE && !isApertureSupported()) {
        answerOnThisThread(
            callback,
            makeSettingResult(SettingResult{true, SettingValue::UNKNOWN, SettingValue::UNKNOWN, {}}, std::nullopt));
        return nullptr;
    }
    const auto task = givenTask ? givenTask : queue->createTask(Priority::NORMAL);
    // Must branch off before the database lookup, because the colour mode's property code is known
    // only after the camera has reported its streams.
    if (type == SettingType::COLORMODE) {
        return _getColormode(task, callback);
    }
    const auto code = IPPTSettingUtils::lookupIpptPropCode(_dbService, type);
    if (!code) {
        logLine(LogLevel::ERROR, "SettingType not known");
        answerOnThisThread(callback, failedResult(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    // Has to be queued before the descriptor read below and on the same task, so that the bounds
    // are stored when the descriptor is decoded. A bound whose read fails stays absent and is
    // asked for again by the next exposure-time read.
    if (type == SettingType::EXPOSURE_TIME) {
        getExposureTimeConstraintsIfNecessary(task);
    }
    auto operation =
        IPPTQOperationBuilder().operationCode(IPPTOpCode::GetDevicePropDesc).arguments({*code, 1}).build(connection);
    // The callbacks hold the service strongly, so it stays alive until the operation has finished
    // and let go of them.
    auto self = std::static_pointer_cast<IPPTSettingServiceImpl>(shared_from_this());
    // Settled (and cached) on the finishing thread, in the order the camera answered: answers run on threads of
    // their own, and a late one must not leave an older value in the cache. Written before the answer's thread
    // starts, so it needs no lock.
    const auto settled = std::make_shared<std::optional<Result>>();
    operation->onFinished = [self, type, code = *code, settled](const IPPTOperationResult& result) {
        const auto* data = result.dataIfSucceeded();
        // Leaving settled empty makes the asynchronous callback answer OPERATION_FAILED. An answer
        // that arrives but cannot be decoded is READ_ERROR instead, set by _settleRead.
        if (!data) return;
        // The bounds are taken when the descriptor has arrived and not when the read was queued:
        // at that earlier moment the bound reads ahead of it on the task had not run yet.
        const auto [upper, lower] = self->_bounds();
        *settled = self->_settleRead(type,
                                     IPPTSettingUtils::parseDevicePropDescAnswer(
                                         self->_dbService, self->_cameraModel, *data, code, upper, lower, std::nullopt),
                                     code);
    };
    operation->onFinishedAsync = [settled, callback](const IPPTOperationResult&) {
        answerOnThisThread(callback, settled->value_or(failedResult(ResultCode::OPERATION_FAILED)));
    };
    queue->getQHandler()->add(queue->createQTaskFromTask(task, {std::move(operation)}, QTask::Tag::NONE));
    return task;
}

// The common end of descriptor reads, used for colour mode too. The aperture filter and the
// read-only rule run before caching, so the cache is offered the same result that the caller
// receives.
Result IPPTSettingServiceImpl::_settleRead(SettingType type, std::optional<SettingResult> result,
                                           IPPTKavroPropCode code) {
    if (!result) {
        logLine(LogLevel::ERROR,
                "IPPTSettingServiceImpl: failed to parse DevicePropDesc for property " + to_hex_string(code));
        return failedResult(ResultCode::READ_ERROR);
    }
    filterApertureValuesIfNeeded(type, *result);
    setToReadOnlyIfNeeded(type, *result);
    cacheSettingResultIfAllowed(*result, type);
    // The result is moved from here, so this must remain its last use, after the cache has been
    // given its chance.
    return makeSettingResult(std::move(result), std::nullopt);
}

std::shared_ptr<Task> IPPTSettingServiceImpl::setSettingOfType(SettingValue value, std::optional<SettingType> type,
                                                               const std::shared_ptr<TaskImpl>& givenTask,
                                                               const std::shared_ptr<ResultCallback>& callback) {
    const auto connection = _connection.lock();
    const auto queue = _lockQueue();
    if (!connection || !queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Without a type there is nothing to look up, since the same call finds both the property and
    // its raw value; such a request ends as DOES_NOT_EXIST before a task is created.
    const auto property =
        type ? IPPTSettingUtils::lookupIPPTPropValue(_dbService, _cameraModel, value, *type) : std::nullopt;
    if (!type || !property) {
        logLine(LogLevel::ERROR, "Property not found");
        answerOnThisThread(callback, failedResult(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    const auto task = givenTask ? givenTask : queue->createTask(Priority::NORMAL);
    // Only the raw value matters on this path: the property code from the database is not used, as
    // the colour-mode step picks its own.
    if (*type == SettingType::COLORMODE) {
        return setColormode(property->propValue, property->dataType, task, callback);
    }
    IPPTDataType dataType = property->dataType;
    // The database gives one data type for this property, but a connection with this flag set
    // takes it as 32 bits, so the width must be corrected before the payload is sized.
    if (property->propCode == SensitivityPushPropCode && connection->getPropertyD010AsUint32()) {
        dataType = DT_UINT32;
    }
    const int32_t size = IPPTDataTypeToSize[dataType];
    if (size != 1 && size != 2 && size != 4) {
        // Sending the property without its value bytes would be refused at best, misread at worst.
        logLine(LogLevel::ERROR, "IPPTSettingServiceImpl: unsupported property data type " + dataTypeName(dataType));
        answerOnThisThread(callback, failedResult(ResultCode::DOES_NOT_EXIST));
        return nullptr;
    }
    // The value little-endian, cut to the type's width.
    std::vector<uint8_t> bytes;
    // Converting to unsigned first keeps the two's-complement bits and makes the shifts well
    // defined. With a two-byte type, -300 is 0xFFFFFED4 and is sent as D4 FE.
    const auto raw = static_cast<uint32_t>(property->propValue);
    for (int32_t i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(raw >> (8 * i)));
    }
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::SetDevicePropValue)
                         .arguments({property->propCode})
                         .payload(std::move(bytes))
                         .build(connection);
    auto self = std::static_pointer_cast<IPPTSettingServiceImpl>(shared_from_this());
    auto queued = queue->createQTaskFromTask(task, {std::move(operation)}, QTask::Tag::NONE);
    // The answer hangs on the queue task rather than on the operation, so a cancelled task answers
    // as well. A status other than FAILED or CANCELLED, OBSOLETE included, counts as written.
    queued->onFinishedAsync = [self, written = *type, callback](const QTaskResult& result) {
        if (result.status == QCommandResult::Status::FAILED || result.status == QCommandResult::Status::CANCELLED) {
            answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
            return;
        }
        // The cached entry goes before the caller is answered, so a caller that reads the setting
        // again from its callback does not find the old value there.
        self->removeCachedSetting(written);
        answerOnThisThread(callback, Result(ResultCode::SUCCESS));
    };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// The shared frame of colour-mode reads and writes: it finds the property on the queue's worker,
// then runs the given step with it. The step may execute transactions and wait for them, which is
// why it runs as the body of a synchronous task.
std::shared_ptr<Task> IPPTSettingServiceImpl::_queueColormodeStep(const std::shared_ptr<TaskImpl>& task,
                                                                  const std::shared_ptr<ResultCallback>& callback,
                                                                  ColormodeStep step) {
    const auto connection = _connection.lock();
    const auto queue = _lockQueue();
    if (!connection || !queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    // Both the body and onFinished answer through this one object. The first answer reaches the
    // caller, so the failure that onFinished offers after a completed body has no effect.
    const auto once = std::make_shared<PendingAnswer>(callback, failedResult(ResultCode::OPERATION_FAILED));
    // Weak handles, so a waiting step keeps neither the connection nor the service alive; the body
    // locks them again when its turn comes and answers a failure if either is gone.
    const std::weak_ptr<IPPTConnectionServiceImpl> weakConnection = connection;
    const std::weak_ptr<SettingServiceImpl> weakSelf = shared_from_this();
    auto body = [once, weakConnection, weakSelf, step = std::move(step)]() {
        const auto connection = weakConnection.lock();
        const auto self = std::static_pointer_cast<IPPTSettingServiceImpl>(weakSelf.lock());
        if (!connection || !self) {
            once->answer(failedResult(ResultCode::OPERATION_FAILED));
            return SynchronousQTask::Result::FAILED;
        }
        // The streams are asked for anew on every step and the choice is not remembered, so a
        // colour-mode read or write costs two transactions.
        const auto chosen = colormodeTarget(connection);
        if (const auto* failure = std::get_if<ResultCode>(&chosen)) {
            once->answer(failedResult(*failure));
            return SynchronousQTask::Result::FAILED;
        }
        const Result result = step(*self, connection, std::get<IPPTKavroPropCode>(chosen));
        // The caller is answered before the body returns, and so ahead of onFinished; the task's
        // own status then follows the same result code.
        once->answer(result);
        return result.code == ResultCode::SUCCESS ? SynchronousQTask::Result::SUCCESS
                                                  : SynchronousQTask::Result::FAILED;
    };
    auto queued = queue->createSynchronousQTaskFromTask(task, std::move(body), QTask::Tag::NONE);
    // A task dropped before its body ran still answers.
    queued->onFinished = [once](const QTaskResult&) { once->answer(failedResult(ResultCode::OPERATION_FAILED)); };
    queue->getQHandler()->add(std::move(queued));
    return task;
}

// The data type parameter is left unnamed because it plays no part: the width is set by the
// int32_t cast below, so the value goes out as four bytes.
std::shared_ptr<Task> IPPTSettingServiceImpl::setColormode(int value, IPPTDataType,
                                                           const std::shared_ptr<TaskImpl>& task,
                                                           const std::shared_ptr<ResultCallback>& callback) {
    return _queueColormodeStep(task, callback, [value](IPPTSettingServiceImpl&, const auto& connection, auto target) {
        std::vector<uint8_t> bytes;
        serializeIPPT(static_cast<int32_t>(value), std::back_inserter(bytes));
        const auto written = IPPTQOperationBuilder()
                                 .operationCode(IPPTOpCode::SetDevicePropValue)
                                 .arguments({target})
                                 .payload(std::move(bytes))
                                 .build(connection)
                                 ->executeTyped();
        // OBSOLETE is accepted next to SUCCESS, in line with setSettingOfType, which does not
        // treat it as a failure either.
        if (written->status != QCommandResult::Status::SUCCESS && written->status != QCommandResult::Status::OBSOLETE) {
            return failedResult(failureCode(*written));
        }
        return Result(ResultCode::SUCCESS);
    });
}

std::shared_ptr<Task> IPPTSettingServiceImpl::_getColormode(const std::shared_ptr<TaskImpl>& task,
                                                            const std::shared_ptr<ResultCallback>& callback) {
    return _queueColormodeStep(task, callback, [](IPPTSettingServiceImpl& self, const auto& connection, auto target) {
        const auto descriptor = IPPTQOperationBuilder()
                                    .operationCode(IPPTOpCode::GetDevicePropDesc)
                                    .arguments({target, 1})
                                    .build(connection)
                                    ->executeTyped();
        const auto* described = descriptor->dataIfSucceeded();
        // No descriptor means a plain OPERATION_FAILED; a descriptor that arrives but cannot be
        // decoded becomes READ_ERROR in _settleRead.
        if (!described) {
            return failedResult(ResultCode::OPERATION_FAILED);
        }
        // The colour mode's table is filed under property code 0.
        return self._settleRead(SettingType::COLORMODE,
                                IPPTSettingUtils::parseDevicePropDescAnswer(self._dbService, self._cameraModel,
                                                                            *described, target, std::nullopt,
                                                                            std::nullopt, IPPTKavroPropCode{0}),
                                target);
    });
}

// Queues a read for each bound that is absent and returns without waiting. With the upper bound
// known and the lower one reset, a single read is added; with both known, none is.
std::shared_ptr<Task>
IPPTSettingServiceImpl::getExposureTimeConstraintsIfNecessary(const std::shared_ptr<TaskImpl>& task) {
    const auto [upper, lower] = _bounds();
    if (!upper) {
        // The flag names the lower bound, so false fetches the upper one.
        getExposureTimeConstraint(false, task);
    }
    if (!lower) {
        getExposureTimeConstraint(true, task);
    }
    return task;
}

// Null means nothing was queued. There is no callback to tell, so the outcome shows only in
// whether the bound is present afterwards.
std::shared_ptr<Task> IPPTSettingServiceImpl::getExposureTimeConstraint(bool lower,
                                                                        const std::shared_ptr<TaskImpl>& task) {
    const auto connection = _connection.lock();
    const auto queue = _lockQueue();
    if (!connection || !queue || !task) {
        return nullptr;
    }
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::GetDevicePropValue)
                         .arguments({lower ? ExposureTimeLowerBoundPropCode : ExposureTimeUpperBoundPropCode})
                         .build(connection);
    const std::weak_ptr<SettingServiceImpl> weakSelf = shared_from_this();
    // Stored on the worker right after the transaction, before the task's next command (the descriptor read).
    operation->onFinished = [weakSelf, lower](const IPPTOperationResult& result) {
        const auto self = std::static_pointer_cast<IPPTSettingServiceImpl>(weakSelf.lock());
        if (!self) {
            return;
        }
        const auto* data = result.dataIfSucceeded();
        // An answer of any other length is refused whole, and the bound keeps the state it had.
        if (!data || data->size() != 4) {
            logLine(LogLevel::ERROR, "IPPTSettingServiceImpl: error updating exposure time constraints");
            return;
        }
        RawDataReader reader(*data, LSB_FIRST);
        // Read as a signed number, lowest byte first, because bounds can be negative: 00 FF FF FF
        // is -256.
        const int32_t bound = reader.getInt32();
        {
            // Covers the assignment alone; the transaction is over by now, and _bounds or a reset
            // may be running on another thread.
            std::lock_guard lock(self->_boundsMutex);
            (lower ? self->_exposureTimeLowerBound : self->_exposureTimeUpperBound) = bound;
        }
        logLine(LogLevel::DEBUG, "IPPTSettingServiceImpl: updated exposure time constraints");
    };
    queue->getQHandler()->add(queue->createQTaskFromTask(task, {std::move(operation)}, QTask::Tag::NONE));
    return task;
}

// An absent bound is what makes the next exposure-time read fetch it again, so this is the way to
// discard a bound that may have changed.
void IPPTSettingServiceImpl::resetExposureTimeConstraint(bool lower) {
    std::lock_guard lock(_boundsMutex);
    (lower ? _exposureTimeLowerBound : _exposureTimeUpperBound).reset();
}

// Both values come from under one lock. The order is upper, then lower; callers unpack the pair by
// position, and since both halves have the same type a swap would compile unnoticed.
std::pair<std::optional<int32_t>, std::optional<int32_t>> IPPTSettingServiceImpl::_bounds() const {
    std::lock_guard lock(_boundsMutex);
    return {_exposureTimeUpperBound, _exposureTimeLowerBound};
}

std::string IPPTSettingServiceImpl::getDefaultValueColumnName() const { return COL_IPPT_VALUE; }

// Asks the info service for the model instead of using the one stored at construction. Without an
// info service the answer is no, which makes the aperture read-only as well.
bool IPPTSettingServiceImpl::isApertureSupported() const {
    const auto connection = _connection.lock();
    const auto info = connection ? connection->getInfoServiceImpl() : nullptr;
    if (!info) {
        return false;
    }
    const CameraModel model = info->getCameraModelDetails().model;
    // Reaching the end of the list means the model is not on it; a model that is not listed,
    // UNKNOWN included, counts as having aperture control.
    return std::find(modelsWithoutApertureControl.begin(), modelsWithoutApertureControl.end(), model) ==
           modelsWithoutApertureControl.end();
}

// Leans towards read-only: without a connection or a control service every type is locked.
// Otherwise the four exposure settings are locked while a video is recorded, and another type such
// as the colour mode stays writable.
bool IPPTSettingServiceImpl::isSettingReadOnly(SettingType type) const {
    if (type == SettingType::APERTURE && !isApertureSupported()) {
        return true;
    }
    const auto connection = _connection.lock();
    const auto control = connection ? connection->getControlService() : nullptr;
    // Whether a recording runs cannot be known without the control service, so the setting is
    // reported as locked.
    if (!control) {
        return true;
    }
    const bool exposureSetting = type == SettingType::SENSITIVITY || type == SettingType::EXPOSURE_COMPENSATION ||
                                 type == SettingType::EXPOSURE_TIME || type == SettingType::APERTURE;
    return exposureSetting && control->isRecordingVideo();
}

std::shared_ptr<IPPTInfoServiceImpl> IPPTSettingServiceImpl::getInfoService() const {
    const auto connection = _connection.lock();
    return connection ? connection->getInfoServiceImpl() : nullptr;
}

// Half steps are the fallback in two cases: there is no info service, or the step it reports has
// no set in the map.
std::unordered_set<SettingValue> IPPTSettingServiceImpl::getCurrentApertureFilterSteps() const {
    if (const auto info = getInfoService()) {
        // The cast does not check the number; a value that matches no enumerator is simply not
        // found in the map.
        const auto steps = _apertureStepSets.find(static_cast<ApertureStep>(info->getCurrentApertureStep()));
        if (steps != _apertureStepSets.end()) {
            return steps->second;
        }
    }
    return ApertureSteps::ipptHalfSteps;
}

std::pair<SettingValue, SettingValue> IPPTSettingServiceImpl::getCurrentApertureExtrema() const {
    const auto info = getInfoService();
    const auto db = _lockDb();
    if (!info || !db) {
        return {SettingValue::UNKNOWN, SettingValue::UNKNOWN};
    }
    // Two signed 16-bit apertures share this number, the first of the pair in the low half.
    // 0x02800100 gives raw 256 for the first and 640 for the second, and each is looked up on its
    // own.
    const uint32_t extrema = info->getCurrentApertureExtrema();
    // A half the lens has not reported (0, as before any lens data) sets no limit.
    const auto end = [&](uint32_t half) {
        // The mask drops the other half and the cast restores the sign, so 0xFF00 becomes -256 and
        // not 65280.
        const auto raw = static_cast<int16_t>(half & 0xFFFF);
        return raw == 0 ? SettingValue::UNKNOWN : lookupApertureSettingValueInRange(db, raw);
    };
    return {end(extrema), end(extrema >> 16)};
}

// Needs two queries: the first finds the aperture's entry among the setting types, which names its
// value table and offset; the second takes a row from that table. UNKNOWN stands for a missing
// entry, a missing row and a database error alike.
SettingValue IPPTSettingServiceImpl::lookupApertureSettingValueInRange(const std::shared_ptr<DbService>& dbService,
                                                                       int rawValue) const {
    try {
        PObject type(dbService, TABLE_NAME_SETTING_TYPES);
        type.fetchByCondition(COL_IPPT_PROPERTY_CODE + " = " + std_patch::to_string(AperturePropCode));
        if (!type.hasData()) {
            return SettingValue::UNKNOWN;
        }
        auto& typeData = type.getDataMap();
        const int offset = typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value();
        PObject row(dbService, typeData[COL_TABLE_NAME].string_value());
        // Among the rows at or above the raw value, the one with the lowest COL_XOV_VALUE is
        // taken, so a raw value between two steps still finds a row. A raw value above the whole
        // table finds none.
        row.fetchByCondition(COL_IPPT_VALUE + ">=" + std_patch::to_string(rawValue) + " ORDER BY " + COL_XOV_VALUE +
                             " LIMIT 1");
        if (!row.hasData()) {
            return SettingValue::UNKNOWN;
        }
        // Rows are numbered within their table and the offset moves them into the SettingValue
        // range: with an offset of 1000, a row value of 7 would give 1007.
        return static_cast<SettingValue>(offset + row.getDataMap()[COL_XOV_VALUE].int_value());
    } catch (const std::exception& error) {
        // Database errors end here, so a caller building the aperture limits gets a missing limit
        // instead of an exception.
        logLine(LogLevel::ERROR, std::string("DB exception: ") + error.what());
        return SettingValue::UNKNOWN;
    }
}

} // namespace libkavro
