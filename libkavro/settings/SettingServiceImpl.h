#pragma once

#include "db/DbService.h"
#include "foundation/Events.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "foundation/Stream.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/Promise.h"
#include "queue/engine/TaskImpl.h"
#include "settings/ApertureSteps.h"
#include "settings/ExposureProgramSettingHandler.h"
#include "settings/SettingService.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;
class QueueServiceImpl;

// SUCCESS with a payload carrying the setting types, or the setting result, and the message.
Result makeSettingTypeResult(std::optional<std::vector<SettingType>> types, std::optional<std::string> message);
Result makeSettingResult(std::optional<SettingResult> result, std::optional<std::string> message);

// The protocol-neutral half of a connection's setting service: public reads and writes as tasks on the
// connection's queue, exposure time and aperture through the exposure-program coupling, the cache of the last
// read results, change events, the exposure-compensation read-only rule, the aperture filter, and the blocking
// and promise forms. The protocol's subclass supplies the camera transactions (the task-level operations).
//
// Guarantees:
// - Every read and write answers its callback exactly once: OPERATION_FAILED at once when the queue is gone,
//   INVALID_PARAMETER at once for a write of value 0, otherwise what the task-level operation answers. The
//   base's own task-level operations answer OPERATION_NOT_SUPPORTED.
// - The cache holds, per type, the last successful read as answered (filtered and read-only-adjusted); APERTURE
//   and SATURATION_JPEG are never cached. A successful write and a change event drop the entry.
// - The database, the queue and the connection are held weakly; the service keeps none of them alive.
// - The blocking forms (`setSettingBlocking`, `prepareCacheForMandatorySettings`, `loadSetting`) wait on their
//   own callback for an answer that the queue's worker delivers; on the worker itself they refuse at once
//   (OPERATION_FAILED, or no wait), from the first call on, with one ERROR line naming the call, instead of
//   waiting for themselves.
//
// Threads: every operation may be called from any thread. Answers come on the caller's thread (early answers) or
// on a detached thread per camera operation; reads fill the cache on the queue's worker before that, so the cache
// follows the camera's order. `_cacheMutex` guards the cache and nothing else; it is a leaf lock.
class SettingServiceImpl : public SettingService, public std::enable_shared_from_this<SettingServiceImpl> {
public:
    SettingServiceImpl(const std::shared_ptr<DbService>& dbService, const std::shared_ptr<QueueServiceImpl>& queue,
                       const std::shared_ptr<ConnectionServiceImpl>& connection);
    ~SettingServiceImpl() override;

    SettingServiceImpl(const SettingServiceImpl&) = delete;
    SettingServiceImpl& operator=(const SettingServiceImpl&) = delete;

    std::shared_ptr<Task> getSetting(SettingType type, Priority priority,
                                     const std::shared_ptr<ResultCallback>& callback) override;
    std::shared_ptr<Task> setSetting(SettingValue value, Priority priority,
                                     const std::shared_ptr<ResultCallback>& callback) override;
    std::shared_ptr<Task> getCopyrightInfo(const std::shared_ptr<ResultCallback>& callback) override;
    std::shared_ptr<Task> setCopyrightInfo(const CopyrightInfo& info,
                                           const std::shared_ptr<ResultCallback>& callback) override;

    virtual std::optional<SettingResult> getCachedSetting(SettingType type) const;
    virtual void cacheSettingResultIfAllowed(const SettingResult& result, SettingType type);
    virtual void removeCachedSetting(SettingType type);
    // The value with its database name; the name stays empty when the database does not know the value.
    virtual SettingValueInfo lookupSettingValueInfo(SettingValue value);
    // A copy: the record is shared with the threads that update it. The neutral service keeps none: an empty record.
    virtual LiveExposureData getLiveExposureData() const;

    // The camera transactions of one write or read, added to `task` (a NORMAL task when empty); no coupling. The
    // write looks the value's type up and goes on as `setSettingOfType`.
    std::shared_ptr<Task> setSetting(SettingValue value, const std::shared_ptr<TaskImpl>& task,
                                     const std::shared_ptr<ResultCallback>& callback);
    // The write of a value whose type the caller has looked up (empty: the database does not know the value).
    virtual std::shared_ptr<Task> setSettingOfType(SettingValue value, std::optional<SettingType> type,
                                                   const std::shared_ptr<TaskImpl>& task,
                                                   const std::shared_ptr<ResultCallback>& callback);
    virtual std::shared_ptr<Task> getSetting(SettingType type, const std::shared_ptr<TaskImpl>& task,
                                             const std::shared_ptr<ResultCallback>& callback);

    // EXPOSURE_PROGRAM, DRIVE_MODE and FILE_FORMAT read one after the other at HIGH priority, waiting for each.
    virtual void prepareCacheForMandatorySettings();
    virtual std::string getDefaultValueColumnName() const = 0;
    // Announces `type` only for the AUTO values of exposure time and aperture.
    virtual void fireEventIfNeeded(SettingValue value, SettingType type) const;
    virtual void fireEvent(SettingType type) const;
    // Sets EXPOSURE_COMPENSATION read-only while the cached program is MANUAL; changes `result` in place.
    virtual SettingResult setToReadOnlyIfNeeded(SettingType type, SettingResult& result);
    virtual Coroutine<Result> getCopyrightInfoImpl();
    virtual Coroutine<Result> setCopyrightInfoImpl(CopyrightInfo info);
    virtual std::unordered_set<SettingValue> getCurrentApertureFilterSteps() const;
    virtual std::pair<SettingValue, SettingValue> getCurrentApertureExtrema() const;
    virtual bool isCacheable(const SettingType& type);

    // Writes through the task-level write (no coupling, no zero check) and waits for the answer.
    Result setSettingBlocking(SettingValue value, Priority priority);
    // A REAL_TIME public read of its own (`task` is not used).
    std::shared_ptr<PromiseImpl<SettingResult>> getSettingPromise(SettingType type,
                                                                  const std::shared_ptr<TaskImpl>& task);
    // The task-level write on `task`.
    std::shared_ptr<PromiseImpl<bool>> setSettingPromise(SettingValue value, const std::shared_ptr<TaskImpl>& task);
    // The types whose tables have values in this protocol's value column, in "setting_types" order; `protocol`
    // does not enter (the service's own protocol decides).
    std::vector<SettingType> getSettingTypesByProtocol(Protocol protocol);
    // The first column of `table` whose name contains the protocol's value column name; empty when none does.
    std::string getValueColumnName(const std::string& table);
    // The offered entry of the current value, or the current value without a name.
    static SettingValueInfo getCurrentValueInfo(const SettingResult& result);
    // For APERTURE: the offered values capped to the lens's extremes, then to its aperture increment.
    void filterApertureValuesIfNeeded(SettingType type, SettingResult& result) const;

    // True on the worker thread of the connection's task queue (the queue itself knows it, from its first task).
    bool isOnQueueWorker() const;

protected:
    std::shared_ptr<DbService> _lockDb() const { return _dbService.lock(); }
    std::shared_ptr<QueueServiceImpl> _lockQueue() const { return _queueService.lock(); }

    const std::weak_ptr<DbService> _dbService;
    const std::weak_ptr<QueueServiceImpl> _queueService;

private:
    mutable LibraryMutex _cacheMutex; // guards `_cache`; a leaf lock
    std::unordered_map<SettingType, SettingResult> _cache;
    const ApertureStepsHelper _apertureStepsHelper{};
    const std::unordered_set<SettingType> _nonCacheableTypes;
    const std::weak_ptr<ConnectionServiceImpl> _connection;

    static const std::unordered_map<SettingType, EventType> _settingTypeToEventType;
};

} // namespace libkavro
