/*
 * Supplies the functions through which a connection makes its media, setting, control and event
 * services, bundled in one `ServiceFactory` record. The media and setting functions return, beside
 * the service, a callback that lets the connection start work on it without knowing its concrete
 * type. These callbacks hold the service weakly, so whoever keeps the returned record's callback
 * does not thereby keep the service alive.
 */
#include "library/LibraryServices.h"

#include "connection/Dependencies.h"
#include "control/IPPTControlServiceImpl.h"
#include "media/IPPTEventServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/PtpUtilsImpl.h"

namespace libkavro {

namespace {

CreatedMediaService createMediaService(const Dependencies& dependencies,
                                       const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    auto service = std::make_shared<IPPTMediaServiceImpl>(dependencies, connection);
    // Captured weakly: a strong capture would keep the service alive for as long as the callback
    // is stored.
    std::weak_ptr<IPPTMediaServiceImpl> weak = service;
    return CreatedMediaService{service, [weak](std::function<void(int)> progress) {
                                   const auto locked = weak.lock();
                                   // False means either that the service is gone or that the
                                   // browse failed; the caller cannot tell which.
                                   return locked && locked->browseMediaObjects(progress);
                               }};
}

CreatedSettingService createSettingService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           const std::shared_ptr<DbService>& dbService) {
    auto service = std::make_shared<IPPTSettingServiceImpl>(connection, dbService);
    std::weak_ptr<IPPTSettingServiceImpl> weak = service;
    // Once the service is gone this does nothing and, returning no value, gives no sign of it.
    return CreatedSettingService{service, [weak] {
                                     if (const auto locked = weak.lock()) locked->prepareCacheForMandatorySettings();
                                 }};
}

// The listener and the info service are passed on as the caller's own variables; this function
// makes no copies of them.
CreatedControlService createControlService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           std::shared_ptr<StreamListener>& streamListener,
                                           std::shared_ptr<InfoServiceImpl>& infoService) {
    return CreatedControlService{std::make_shared<IPPTControlServiceImpl>(connection, streamListener, infoService)};
}

// Takes the other services as arguments, so those that events are to reach must be made first. The
// transport and the listener are moved on into the new service.
std::shared_ptr<EventService> createEventService(const Dependencies& dependencies,
                                                 std::shared_ptr<Transport> eventTransport,
                                                 const std::shared_ptr<IPPTMediaServiceImpl>& mediaService,
                                                 std::shared_ptr<EventListener> listener,
                                                 const std::shared_ptr<IPPTSettingServiceImpl>& settingService,
                                                 const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                 const std::shared_ptr<ControlService>& controlService,
                                                 const std::shared_ptr<IPPTInfoServiceImpl>& infoService) {
    return std::make_shared<IPPTEventServiceImpl>(dependencies, std::move(eventTransport), mediaService,
                                                  std::move(listener), settingService, connection, controlService,
                                                  infoService);
}

} // namespace

std::shared_ptr<const ServiceFactory> makeServiceFactory() {
    // Built once, on the first call; C++ makes the initialisation of a function's static
    // thread-safe. Later calls share the same record, which is const and so needs no lock.
    static const auto factory = std::make_shared<const ServiceFactory>(
        ServiceFactory{createMediaService, createSettingService, createControlService, createEventService});
    return factory;
}

std::shared_ptr<PtpUtils> makePtpUtils(std::shared_ptr<DbService> dbService) {
    // A new object on each call; the moved pointer hands it its share in the database service.
    return std::make_shared<PtpUtilsImpl>(std::move(dbService));
}

} // namespace libkavro
