#include "settings/SettingServiceImpl.h"

#include "connection/ConnectionServiceImpl.h"
#include "db/DbService.h"
#include "foundation/Logging.h"
#include "queue/QueueServiceImpl.h"

namespace libkavro {

SettingServiceImpl::SettingServiceImpl(const std::shared_ptr<DbService>& dbService,
                                       const std::shared_ptr<QueueServiceImpl>& queueService,
                                       const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _dbService(dbService),
      _queueService(queueService),
      _nonCacheableSettings{SettingType::SATURATION_JPEG, SettingType::APERTURE},
      _connection(connection) {
    _settingCache.max_load_factor(1.0F);
}

SettingServiceImpl::~SettingServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing setting service"; }

void SettingServiceImpl::prepareCacheForMandatorySettings() {}

} // namespace libkavro
