/*
 * Carries the protocol-independent part of the camera settings: it checks the queue, creates
 * tasks, routes exposure-related types to their handler, and keeps a cache of setting results. The
 * public calls take a priority, make a task from it and pass on to overloads that take a task; the
 * versions of those here answer that the operation is not supported. Blocking and promise forms
 * wrap the same calls in an InternalResultCallback, and the blocking ones refuse to run on the
 * queue's worker. The cache has its own mutex and feeds the read-only rule for exposure
 * compensation. The settings database supplies value names and the list of usable setting types.
 */
#include "settings/SettingServiceImpl.h"

#include "connection/ConnectionServiceImpl.h"
#include "connection/EventService.h"
#include "db/DbConstants.h"
#include "db/PObject.h"
#include "db/PTable.h"
#include "foundation/CheckedWait.h"
#include "foundation/Formatters.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "settings/SettingAnswers.h"
#include "settings/SettingUtils.h"

#include <fmt/format.h>

#include <exception>

namespace libkavro {

using setting_answers::answerOnThisThread;
using setting_answers::failedResult;
using setting_answers::logLine;

// The code is SUCCESS whatever is passed, even when the list is empty, so a caller reporting a
// failure must build its result another way.
Result makeSettingTypeResult(std::optional<std::vector<SettingType>> types, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.settingTypes = std::move(types);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

// SUCCESS does not promise a setting: an empty optional still gives a successful result, which is
// why getSettingPromise checks the payload as well as the code.
Result makeSettingResult(std::optional<SettingResult> result, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.settingResult = std::move(result);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

// fireEvent looks up the event to raise here, and a type without a row raises none, without a log
// line. A new setting type that should notify listeners therefore needs its own row. The table is
// const after initialisation, so lookups need no lock.
const std::unordered_map<SettingType, EventType> SettingServiceImpl::_settingTypeToEventType{
    {SettingType::EXPOSURE_PROGRAM, EventType::EXPOSURE_PROGRAM_CHANGED},
    {SettingType::WHITE_BALANCE, EventType::WHITE_BALANCE_CHANGED},
    {SettingType::WHITE_BALANCE_COLOR_TEMPERATURE, EventType::WHITE_BALANCE_COLOR_TEMPERATURE_CHANGED},
    {SettingType::EXPOSURE_SIMULATION, EventType::EXPOSURE_SIMULATION_CHANGED},
    {SettingType::SENSITIVITY, EventType::SENSITIVITY_CHANGED},
    {SettingType::EXPOSURE_COMPENSATION, EventType::EXPOSURE_COMPENSATION_CHANGED},
    {SettingType::EXPOSURE_TIME, EventType::EXPOSURE_TIME_CHANGED},
    {SettingType::DRIVE_MODE, EventType::DRIVE_MODE_CHANGED},
    {SettingType::ORIENTATION, EventType::ORIENTATION_CHANGED},
    {SettingType::APERTURE, EventType::APERTURE_CHANGED},
    {SettingType::FILE_FORMAT, EventType::FILE_FORMAT_CHANGED},
    {SettingType::IMAGE_RESOLUTION, EventType::IMAGE_RESOLUTION_CHANGED},
    {SettingType::EXPOSURE_METERING, EventType::EXPOSURE_METERING_CHANGED},
    {SettingType::FOCUS_MODE, EventType::FOCUS_MODE_CHANGED},
    {SettingType::MONOCHROME, EventType::MONOCHROME_CHANGED},
    {SettingType::SENSITIVITY_AUTO_MAX, EventType::SENSITIVITY_AUTO_MAX_CHANGED},
    {SettingType::SENSITIVITY_PUSH, EventType::SENSITIVITY_PUSH_CHANGED},
    {SettingType::EXPOSURE_TIME_BULB_PRESET, EventType::EXPOSURE_TIME_BULB_PRESET_CHANGED},
    {SettingType::LIVE_VIEW_FOCUS_AID, EventType::LIVE_VIEW_FOCUS_AID_CHANGED},
    {SettingType::AUTOREVIEW_DURATION, EventType::AUTOREVIEW_DURATION_CHANGED},
    {SettingType::SENSITIVITY_AUTO_TIME, EventType::SENSITIVITY_AUTO_TIME_CHANGED},
    {SettingType::AUTO_POWER_OFF, EventType::AUTO_POWER_OFF_CHANGED},
    {SettingType::SATURATION_JPEG, EventType::SATURATION_JPEG_CHANGED},
    {SettingType::QUALITY, EventType::QUALITY_CHANGED},
    {SettingType::AUTO_FOCUS_MODE, EventType::AUTO_FOCUS_MODE_CHANGED},
    {SettingType::SHARPNESS, EventType::SHARPNESS_CHANGED},
    {SettingType::CONTRAST, EventType::CONTRAST_CHANGED},
    {SettingType::TOUCH_AF, EventType::TOUCH_AF_CHANGED},
    {SettingType::TONING_HUE, EventType::TONING_HUE_CHANGED},
    {SettingType::TONING_STRENGTH, EventType::TONING_STRENGTH_CHANGED},
    {SettingType::DIGITAL_ZOOM, EventType::DIGITAL_ZOOM_CHANGED},
    {SettingType::AUTO_POWER_OFF_SECONDS, EventType::AUTO_POWER_OFF_SECONDS_CHANGED},
    {SettingType::AUTO_DISPLAY_OFF_SECONDS, EventType::AUTO_DISPLAY_OFF_SECONDS_CHANGED},
    {SettingType::DNG_RESOLUTION, EventType::DNG_RESOLUTION_CHANGED},
    {SettingType::NOISE_REDUCTION_JPG, EventType::NOISE_REDUCTION_JPG_CHANGED},
    {SettingType::SHUTTER_TYPE, EventType::SHUTTER_TYPE_CHANGED},
    {SettingType::LONG_EXPOSURE_NOISE_REDUCTION, EventType::LONG_EXPOSURE_NOISE_REDUCTION_CHANGED},
    {SettingType::PERSPECTIVE_CONTROL, EventType::PERSPECTIVE_CONTROL_CHANGED},
    {SettingType::SELF_TIMER, EventType::SELFTIMER_CHANGED},
    {SettingType::KAVRO_LOOK, EventType::KAVRO_LOOK_CHANGED},
    {SettingType::COLORMODE, EventType::COLOR_MODE_CHANGED},
    {SettingType::SENSOR_FORMAT, EventType::SENSOR_FORMAT_CHANGED},
    {SettingType::COPYRIGHT, EventType::COPYRIGHT_CHANGED},
    {SettingType::COPYRIGHT_NAME, EventType::COPYRIGHT_NAME_CHANGED},
    {SettingType::COPYRIGHT_ARTIST, EventType::COPYRIGHT_ARTIST_CHANGED},
    {SettingType::CONTENT_AUTHENTICITY, EventType::CONTENT_AUTHENTICITY_CHANGED},
    {SettingType::LUT_PREVIEW, EventType::LUT_PREVIEW_CHANGED},
    {SettingType::LUT_USAGE, EventType::LUT_USAGE_CHANGED},
    {SettingType::LTM_STRENGTH, EventType::LTM_STRENGTH_CHANGED},
};

SettingServiceImpl::SettingServiceImpl(const std::shared_ptr<DbService>& dbService,
                                       const std::shared_ptr<QueueServiceImpl>& queue,
                                       const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _dbService(dbService),
      _queueService(queue),
      _nonCacheableTypes{SettingType::SATURATION_JPEG, SettingType::APERTURE},
      _connection(connection) {
    _cache.max_load_factor(1.0);
}

SettingServiceImpl::~SettingServiceImpl() { logLine(LogLevel::DEBUG, "Destructing setting service"); }

// Without a queue the callback gets OPERATION_FAILED before this call returns, so a caller must
// not hold a lock that its callback also takes. Otherwise a fresh task goes either to the exposure
// handler or to the overload that takes a task.
std::shared_ptr<Task> SettingServiceImpl::getSetting(SettingType type, Priority priority,
                                                     const std::shared_ptr<ResultCallback>& callback) {
    const auto queue = _lockQueue();
    if (!queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    auto task = queue->createTask(priority);
    if (ExposureProgramSettingHandler::shouldHandle(type)) {
        // The handler gets a weak pointer to this service, which works only while the service is
        // owned by a shared_ptr, as createSettingService arranges.
        return ExposureProgramSettingHandler(weak_from_this()).getExposureSetting(type, task, callback);
    }
    return getSetting(type, task, callback);
}

// The queue is checked before the value, so UNKNOWN on a lost queue answers OPERATION_FAILED and
// not INVALID_PARAMETER. Both refusals come before a task is created, so neither leaves an unused
// task behind.
std::shared_ptr<Task> SettingServiceImpl::setSetting(SettingValue value, Priority priority,
                                                     const std::shared_ptr<ResultCallback>& callback) {
    const auto queue = _lockQueue();
    if (!queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    if (value == SettingValue::UNKNOWN) {
        answerOnThisThread(callback, failedResult(ResultCode::INVALID_PARAMETER));
        return nullptr;
    }
    auto task = queue->createTask(priority);
    // The type is looked up once and handed on, which saves setSettingOfType a second database
    // query. A value whose type is not found skips the exposure handler and still goes on with an
    // empty type, so setSettingOfType must give the answer for that case.
    const auto type = SettingUtils::lookupSettingTypeFromValue(_dbService, value);
    if (type && ExposureProgramSettingHandler::shouldHandle(*type)) {
        return ExposureProgramSettingHandler(weak_from_this()).setExposureSetting(*type, value, task, callback);
    }
    return setSettingOfType(value, type, task, callback);
}

// Unlike getSetting, this takes no priority from the caller: the coroutine runs at NORMAL, and its
// result becomes the callback's answer.
std::shared_ptr<Task> SettingServiceImpl::getCopyrightInfo(const std::shared_ptr<ResultCallback>& callback) {
    const auto queue = _lockQueue();
    if (!queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    return queue->executeCoroutine(getCopyrightInfoImpl(), callback, Priority::NORMAL);
}

std::shared_ptr<Task> SettingServiceImpl::setCopyrightInfo(const CopyrightInfo& info,
                                                           const std::shared_ptr<ResultCallback>& callback) {
    const auto queue = _lockQueue();
    if (!queue) {
        answerOnThisThread(callback, failedResult(ResultCode::OPERATION_FAILED));
        return nullptr;
    }
    return queue->executeCoroutine(setCopyrightInfoImpl(info), callback, Priority::NORMAL);
}

// Returns a copy made under the lock, so the caller can keep using it while another thread
// replaces or erases the entry. Empty means only that nothing is cached, not that the camera lacks
// the setting.
std::optional<SettingResult> SettingServiceImpl::getCachedSetting(SettingType type) const {
    std::lock_guard lock(_cacheMutex);
    const auto found = _cache.find(type);
    if (found == _cache.end()) {
        return std::nullopt;
    }
    return found->second;
}

// A newer result replaces the older one for the same type. For a type that may not be cached the
// call does nothing, so callers need not check first.
void SettingServiceImpl::cacheSettingResultIfAllowed(const SettingResult& result, SettingType type) {
    if (!isCacheable(type)) {
        return;
    }
    std::lock_guard lock(_cacheMutex);
    _cache[type] = result;
}

void SettingServiceImpl::removeCachedSetting(SettingType type) {
    std::lock_guard lock(_cacheMutex);
    _cache.erase(type);
}

// Goes from the value to its type, then to the type's row, then to the row for the value in the
// table which that type names. If a step finds nothing or the database throws, the value still
// comes back with an empty name, so the caller must handle a nameless value.
SettingValueInfo SettingServiceImpl::lookupSettingValueInfo(SettingValue value) {
    SettingValueInfo info{value, {}};
    const auto db = _lockDb();
    if (!db) {
        return info;
    }
    try {
        const auto type = SettingUtils::lookupSettingTypeFromValue(_dbService, value);
        if (!type) {
            return info;
        }
        PObject typeRow(db, TABLE_NAME_SETTING_TYPES);
        typeRow.fetchByKey(static_cast<int>(*type));
        if (!typeRow.hasData()) {
            return info;
        }
        auto& typeData = typeRow.getDataMap();
        PObject valueRow(db, typeData[COL_TABLE_NAME].string_value());
        // The table is keyed by the value without its type's offset: value 205 in a type that
        // starts at 200 is fetched with key 5.
        valueRow.fetchByKey(static_cast<int>(value) - typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value());
        if (valueRow.hasData()) {
            info.name = valueRow.getDataMap()[COL_XOV_NAME].string_value();
        }
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, std::string("DB exception: ") + error.what());
    }
    return info;
}

LiveExposureData SettingServiceImpl::getLiveExposureData() const { return {}; }

// Goes straight to setSettingOfType, with neither the check for UNKNOWN nor the route through the
// exposure handler that the overload taking a priority has.
std::shared_ptr<Task> SettingServiceImpl::setSetting(SettingValue value, const std::shared_ptr<TaskImpl>& task,
                                                     const std::shared_ptr<ResultCallback>& callback) {
    return setSettingOfType(value, SettingUtils::lookupSettingTypeFromValue(_dbService, value), task, callback);
}

// Fallback for a service that cannot write settings: it answers on the calling thread and leaves
// the task it was given unused. The empty handle tells the caller that nothing was queued.
std::shared_ptr<Task> SettingServiceImpl::setSettingOfType(SettingValue, std::optional<SettingType>,
                                                           const std::shared_ptr<TaskImpl>&,
                                                           const std::shared_ptr<ResultCallback>& callback) {
    answerOnThisThread(callback, failedResult(ResultCode::OPERATION_NOT_SUPPORTED));
    return nullptr;
}

std::shared_ptr<Task> SettingServiceImpl::getSetting(SettingType, const std::shared_ptr<TaskImpl>&,
                                                     const std::shared_ptr<ResultCallback>& callback) {
    answerOnThisThread(callback, failedResult(ResultCode::OPERATION_NOT_SUPPORTED));
    return nullptr;
}

// Reads the three settings one after another and blocks until each has answered. On the queue's
// worker this would never end, because the thread that has to run the read would be the one
// waiting for it.
void SettingServiceImpl::prepareCacheForMandatorySettings() {
    if (isOnQueueWorker()) {
        logLine(LogLevel::ERROR,
                "SettingServiceImpl: prepareCacheForMandatorySettings cannot wait on the task queue's worker");
        return;
    }
    for (const SettingType type : {SettingType::EXPOSURE_PROGRAM, SettingType::DRIVE_MODE, SettingType::FILE_FORMAT}) {
        // One callback per read: an answer never lands in a promise meant for the next read.
        const auto callback = std::make_shared<InternalResultCallback>();
        getSetting(type, Priority::HIGH, callback);
        // Fetching the future after the read has started is fine, because the promise keeps an
        // answer that is already there. With the queue gone, getSetting answers at once and the
        // wait ends at once. The answer itself is dropped, so a failed read does not stop the next
        // one.
        checkedWait(callback->getResult());
    }
}

// Raises the event only for the two automatic values; setting a fixed aperture or exposure time
// raises nothing here.
void SettingServiceImpl::fireEventIfNeeded(SettingValue value, SettingType type) const {
    if (value == SettingValue::EXPOSURE_TIME_AUTO || value == SettingValue::APERTURE_AUTO) {
        fireEvent(type);
    }
}

void SettingServiceImpl::fireEvent(SettingType type) const {
    // The locked pointer keeps the connection alive until the event has been handed over. Once the
    // connection has ended, the event is dropped silently.
    const auto connection = _connection.lock();
    if (!connection) {
        return;
    }
    const auto eventService = connection->getEventService();
    const auto row = _settingTypeToEventType.find(type);
    if (eventService && row != _settingTypeToEventType.end()) {
        eventService->fireEventToListener(row->second, std::nullopt, std::nullopt);
    }
}

// Changes the caller's result in place and also returns a copy of it. It only ever sets the flag,
// so a result that is already read-only stays so in other exposure programs. The program comes
// from the cache, and with no cached program the result is left as it was.
SettingResult SettingServiceImpl::setToReadOnlyIfNeeded(SettingType type, SettingResult& result) {
    if (type == SettingType::EXPOSURE_COMPENSATION) {
        const auto program = getCachedSetting(SettingType::EXPOSURE_PROGRAM);
        if (program && program->current == SettingValue::EXPOSURE_PROGRAM_MANUAL) {
            result.readOnly = true;
        }
    }
    return result;
}

Coroutine<Result> SettingServiceImpl::getCopyrightInfoImpl() { co_return Result(ResultCode::OPERATION_NOT_SUPPORTED); }

// The parameter is taken by value so that the coroutine keeps its own copy; a reference could
// dangle once setCopyrightInfo has returned and the caller's object is gone.
Coroutine<Result> SettingServiceImpl::setCopyrightInfoImpl(CopyrightInfo) {
    co_return Result(ResultCode::OPERATION_NOT_SUPPORTED);
}

std::unordered_set<SettingValue> SettingServiceImpl::getCurrentApertureFilterSteps() const { return {}; }

// This version knows no aperture limits, so filterApertureValuesIfNeeded hands UNKNOWN to the
// helper for both ends.
std::pair<SettingValue, SettingValue> SettingServiceImpl::getCurrentApertureExtrema() const {
    return {SettingValue::UNKNOWN, SettingValue::UNKNOWN};
}

bool SettingServiceImpl::isCacheable(const SettingType& type) { return _nonCacheableTypes.count(type) == 0; }

// Sets the value and waits for the result on the calling thread. The worker check must come before
// the wait, as the worker would otherwise block on a task that only it can run.
Result SettingServiceImpl::setSettingBlocking(SettingValue value, Priority priority) {
    if (isOnQueueWorker()) {
        logLine(LogLevel::ERROR, "SettingServiceImpl: setSettingBlocking cannot wait on the task queue's worker");
        return failedResult(ResultCode::OPERATION_FAILED);
    }
    std::shared_ptr<TaskImpl> task;
    if (const auto queue = _lockQueue()) {
        // Only the task is kept: a queue held across the wait would outlive a lost connection, and its stopped
        // worker would never answer.
        task = queue->createTask(priority);
    }
    // Covers a queue that is already gone as well as one that gave no task; going on without a
    // task would leave nothing to carry out the write.
    if (!task) {
        return failedResult(ResultCode::OPERATION_FAILED);
    }
    const auto callback = std::make_shared<InternalResultCallback>();
    // The future is taken before the write starts, so it belongs to the first answer. If it were
    // taken afterwards and two answers had already come, the first would be lost with its replaced
    // promise.
    auto future = callback->getResult();
    setSetting(value, task, callback);
    return checkedGet(std::move(future));
}

// The task passed in is not used: the read gets a task of its own at REAL_TIME priority. If the
// queue is gone, the callback runs inside getSetting, so the promise returned may have failed
// already. A successful answer without a setting result also counts as a failure.
std::shared_ptr<PromiseImpl<SettingResult>> SettingServiceImpl::getSettingPromise(SettingType type,
                                                                                  const std::shared_ptr<TaskImpl>&) {
    auto promise = std::make_shared<PromiseImpl<SettingResult>>();
    // The closure owns a share of the promise, so the promise lives until the answer arrives even
    // if the caller drops its own pointer.
    getSetting(type, Priority::REAL_TIME, std::make_shared<InternalResultCallback>([promise, type](const Result& r) {
                   if (r.code == ResultCode::SUCCESS && r.payload && r.payload->settingResult) {
                       promise->succeed(*r.payload->settingResult);
                       return;
                   }
                   logLine(LogLevel::WARN, fmt::format("SettingServiceImpl: failed to get {} setting", type));
                   promise->fail();
               }));
    return promise;
}

// Unlike getSettingPromise, this uses the caller's task for the write. A failure gives the promise
// the value false, and only the log line names the setting value; the result code is not passed
// on.
std::shared_ptr<PromiseImpl<bool>> SettingServiceImpl::setSettingPromise(SettingValue value,
                                                                         const std::shared_ptr<TaskImpl>& task) {
    auto promise = std::make_shared<PromiseImpl<bool>>();
    setSetting(value, task, std::make_shared<InternalResultCallback>([promise, value](const Result& r) {
                   if (r.code == ResultCode::SUCCESS) {
                       promise->succeed(true);
                       return;
                   }
                   logLine(LogLevel::WARN, fmt::format("SettingServiceImpl: failed to set {} setting", value));
                   promise->fail(false);
               }));
    return promise;
}

// Checks each setting type's own value table and keeps the type if at least one row there has a
// value in the wanted column. The protocol argument has no influence; the column name from
// getDefaultValueColumnName makes the choice. If the database throws midway, the types found so
// far are still returned, so a short list can mean an error that was logged.
std::vector<SettingType> SettingServiceImpl::getSettingTypesByProtocol(Protocol) {
    std::vector<SettingType> types;
    const auto db = _lockDb();
    if (!db) {
        logLine(LogLevel::ERROR, "DBService not available");
        return types;
    }
    try {
        for (auto& row : db->getTable(TABLE_NAME_SETTING_TYPES)->getAll()) {
            auto& data = row.getDataMap();
            const auto table = db->getTable(data[COL_TABLE_NAME].string_value());
            const std::string column = getValueColumnName(table->getTableName());
            // The empty name must be ruled out first, since the condition would otherwise start
            // with IS NOT NULL and name no column. A table with ten rows of which three have a
            // value counts 3 and is kept; one with only nulls counts 0 and is left out.
            if (!column.empty() && table->getRowCountMatching(column + " IS NOT NULL") > 0) {
                types.push_back(static_cast<SettingType>(data[COL_XOV_TYPE].int_value()));
            }
        }
    } catch (const std::exception& error) {
        logLine(LogLevel::ERROR, std::string("DB exception: ") + error.what());
    }
    return types;
}

// Takes the first column whose name contains the wanted text, so a wanted VALUE would also accept
// OTHER_VALUE, and the column order decides between several matches. A database exception is not
// caught here; getSettingTypesByProtocol catches it.
std::string SettingServiceImpl::getValueColumnName(const std::string& table) {
    const auto db = _lockDb();
    if (!db) {
        return {};
    }
    const std::string wanted = getDefaultValueColumnName();
    for (const auto& column : db->getTable(table)->getColumns()) {
        if (column.name.find(wanted) != std::string::npos) {
            return column.name;
        }
    }
    return {};
}

// The current value may be absent from the offered list, for example after the aperture values
// have been narrowed; it then comes back with an empty name.
SettingValueInfo SettingServiceImpl::getCurrentValueInfo(const SettingResult& result) {
    for (const auto& info : result.values) {
        if (info.value == result.current) {
            return info;
        }
    }
    return {result.current, {}};
}

void SettingServiceImpl::filterApertureValuesIfNeeded(SettingType type, SettingResult& result) const {
    if (type != SettingType::APERTURE) {
        return;
    }
    // The range limit is applied first, and the step filter then works on what is left. Only the
    // list of offered values changes, so the current value may end up outside it.
    result.values = _apertureStepsHelper.capValueInfosForCurrentEVExtrema(result.values, getCurrentApertureExtrema());
    result.values = _apertureStepsHelper.getFilteredValueInfosForCurrentEVIncrementSteps(
        result.values, getCurrentApertureFilterSteps());
}

// A lost queue or a missing handler gives false, meaning that waiting is not ruled out. The
// callers cope with that: without a queue, setSettingBlocking gets no task and fails before it
// waits.
bool SettingServiceImpl::isOnQueueWorker() const {
    const auto queue = _lockQueue();
    const auto handler = queue ? queue->getQHandler() : nullptr;
    return handler && handler->isWorkerThread();
}

} // namespace libkavro
