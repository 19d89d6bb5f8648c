/*
 * Builds the concrete setting service and PTP utilities behind the connection code's creation
 * functions.
 */
#include "connection/ServiceCreation.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/PtpUtilsImpl.h"

namespace libkavro {

CreatedSettingService createSettingService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           const std::shared_ptr<DbService>& dbService) {
    auto service = std::make_shared<IPPTSettingServiceImpl>(connection, dbService);
    std::weak_ptr<IPPTSettingServiceImpl> weak = service;
    // The same object fills both leading fields. The closure holds it weakly, so a stored closure
    // does not keep the service alive and a late call does nothing.
    return CreatedSettingService{service, service, [weak] {
                                     if (const auto locked = weak.lock()) locked->prepareCacheForMandatorySettings();
                                 }};
}

std::shared_ptr<PtpUtils> createPtpUtils(std::shared_ptr<DbService> dbService) {
    return std::make_shared<PtpUtilsImpl>(std::move(dbService));
}

} // namespace libkavro
