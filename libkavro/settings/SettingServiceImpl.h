#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"
#include "foundation/Stream.h"
#include "settings/ApertureSteps.h"
#include "settings/SettingService.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace libkavro {

class ConnectionServiceImpl;
class DbService;
class QueueServiceImpl;

// The protocol-neutral half of a connection's setting service. It keeps the database, the task queue and the
// connection only weakly, so it never keeps any of them alive.
class SettingServiceImpl : public SettingService {
public:
    SettingServiceImpl(const std::shared_ptr<DbService>& dbService,
                       const std::shared_ptr<QueueServiceImpl>& queueService,
                       const std::shared_ptr<ConnectionServiceImpl>& connection);
    ~SettingServiceImpl() override;

    SettingServiceImpl(const SettingServiceImpl&) = delete;
    SettingServiceImpl& operator=(const SettingServiceImpl&) = delete;

    // Reads the settings every connection needs into the cache; blocks the calling thread. Never called on the
    // connection's task-queue worker.
    virtual void prepareCacheForMandatorySettings();

protected:
    const std::weak_ptr<DbService> _dbService;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    std::unordered_map<SettingType, SettingResult> _settingCache; // guarded by `_cacheMutex`
    LiveExposureData _liveExposureData;
    ApertureStepsHelper _apertureStepsHelper;
    // Read results of these are never cached.
    const std::unordered_set<SettingType> _nonCacheableSettings;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    mutable std::mutex _cacheMutex; // guards `_settingCache` and nothing else; a leaf lock
};

} // namespace libkavro
