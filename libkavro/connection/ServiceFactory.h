#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/Stream.h"

#include <functional>
#include <memory>

namespace libkavro {

class DbService;
class EventListener;
class EventService;
class InfoServiceImpl;
class IPPTConnectionServiceImpl;
class IPPTInfoServiceImpl;
class SettingServiceImpl;
class Transport;
struct Dependencies;

// The services of one connection that the layers above the connection make, as the faces the connection handles
// and the calls its connect makes on them. The calls hold the service weakly: a record kept past the connection
// does not keep its service alive.

struct CreatedMediaService {
    std::shared_ptr<MediaService> service; // handed out by the connection's getMediaService
    // Lists the camera's media objects, reporting whole percentages through the function; false on failure.
    std::function<bool(std::function<void(int)>)> browseMediaObjects;
};

struct CreatedSettingService {
    std::shared_ptr<SettingService> service;  // handed out by the connection's getSettingService
    std::shared_ptr<SettingServiceImpl> impl; // the same object, for the event service
    // Fills the setting cache with the settings every connection reads at once; blocks the calling thread.
    std::function<void()> prepareCacheForMandatorySettings;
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
    std::function<std::shared_ptr<ControlService>(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                  std::shared_ptr<StreamListener>& streamListener,
                                                  std::shared_ptr<InfoServiceImpl>& infoService)>
        createControlService;
    // The connection's event service, which reads `eventTransport` (empty on USB) once started; `mediaService`
    // is the one `createMediaService` made.
    std::function<std::shared_ptr<EventService>(
        const Dependencies& dependencies, std::shared_ptr<Transport> eventTransport,
        const std::shared_ptr<MediaService>& mediaService, std::shared_ptr<EventListener> listener,
        const std::shared_ptr<SettingServiceImpl>& settingService,
        const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
        const std::shared_ptr<ControlService>& controlService, const std::shared_ptr<IPPTInfoServiceImpl>& infoService)>
        createEventService;
};

} // namespace libkavro
