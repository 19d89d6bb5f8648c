#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/Stream.h"

#include <functional>
#include <memory>
#include <utility>

namespace libkavro {

class DbService;
class EventListener;
class EventService;
class InfoServiceImpl;
class IPPTConnectionServiceImpl;
class IPPTControlServiceImpl;
class IPPTInfoServiceImpl;
class IPPTMediaServiceImpl;
class IPPTSettingServiceImpl;
class Transport;
struct Dependencies;

// The services of one connection that the layers above the connection make, as the faces the connection hands
// out, as their vendor classes (which the vendor services use of one another, so none casts a face down), and
// the calls its connect makes on them. Face and vendor class are one object: a record is made from that object
// alone, where its class is complete. The calls hold the service weakly: a record kept past the connection does
// not keep its service alive.

struct CreatedMediaService {
    template <typename Service>
    CreatedMediaService(const std::shared_ptr<Service>& made, std::function<bool(std::function<void(int)>)> browse)
        : service(made), vendor(made), browseMediaObjects(std::move(browse)) {}

    std::shared_ptr<MediaService> service;        // handed out by the connection's getMediaService
    std::shared_ptr<IPPTMediaServiceImpl> vendor; // by its getIPPTMediaService
    // Lists the camera's media objects, reporting whole percentages through the function; false on failure.
    std::function<bool(std::function<void(int)>)> browseMediaObjects;
};

struct CreatedSettingService {
    template <typename Service>
    CreatedSettingService(const std::shared_ptr<Service>& made, std::function<void()> prepare)
        : service(made), vendor(made), prepareCacheForMandatorySettings(std::move(prepare)) {}

    std::shared_ptr<SettingService> service;        // handed out by the connection's getSettingService
    std::shared_ptr<IPPTSettingServiceImpl> vendor; // by its getIPPTSettingService
    // Fills the setting cache with the settings every connection reads at once; blocks the calling thread.
    std::function<void()> prepareCacheForMandatorySettings;
};

struct CreatedControlService {
    template <typename Service>
    explicit CreatedControlService(const std::shared_ptr<Service>& made) : service(made), vendor(made) {}

    std::shared_ptr<ControlService> service;        // handed out by the connection's getControlService
    std::shared_ptr<IPPTControlServiceImpl> vendor; // by its getIPPTControlService
};

// How a connection makes the services of the layers above it. The connection sees only this record: whoever
// builds the whole (the library object, or a test rig) fills it and hands it down in `Dependencies`, so no
// connection code names a layer above its own. Every member is set in a filled record; each is called on the
// connecting thread, once per connect, and returns a new service.
struct ServiceFactory {
    std::function<CreatedMediaService(const Dependencies& dependencies,
                                      const std::shared_ptr<IPPTConnectionServiceImpl>& connection)>
        createMediaService;
    // The connection's device-info service and task queue exist already.
    std::function<CreatedSettingService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                        const std::shared_ptr<DbService>& dbService)>
        createSettingService;
    std::function<CreatedControlService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                        std::shared_ptr<StreamListener>& streamListener,
                                        std::shared_ptr<InfoServiceImpl>& infoService)>
        createControlService;
    // The connection's event service, which reads `eventTransport` (empty on USB) once started; the media, setting
    // and control services are the ones the calls above made.
    std::function<std::shared_ptr<EventService>(
        const Dependencies& dependencies, std::shared_ptr<Transport> eventTransport,
        const std::shared_ptr<IPPTMediaServiceImpl>& mediaService, std::shared_ptr<EventListener> listener,
        const std::shared_ptr<IPPTSettingServiceImpl>& settingService,
        const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
        const std::shared_ptr<ControlService>& controlService, const std::shared_ptr<IPPTInfoServiceImpl>& infoService)>
        createEventService;
};

} // namespace libkavro
