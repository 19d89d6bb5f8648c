#pragma once

#include "connection/ConnectionServices.h"
#include "connection/Dependencies.h"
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

// The services of one connection that the layers above the connection build. The connect sequence calls these
// functions; each layer defines its own in its own source file, so that the connection never includes a layer
// above it. Each returns the new service as the faces the connection handles, and the calls the connect makes
// on it. The calls hold the service weakly: a record kept past the connection does not keep its service alive.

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

// Defined by the media layer.
CreatedMediaService createMediaService(const Dependencies& dependencies,
                                       const std::shared_ptr<IPPTConnectionServiceImpl>& connection);
// Defined by the settings layer; the connection's device-info service and task queue exist already.
CreatedSettingService createSettingService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                           const std::shared_ptr<DbService>& dbService);
// Defined by the media layer, beside the catalogue the event handling feeds: the connection's event service, which
// reads `eventTransport` (empty on USB) once started.
std::shared_ptr<EventService> createEventService(const Dependencies& dependencies,
                                                 std::shared_ptr<Transport> eventTransport,
                                                 const std::shared_ptr<MediaService>& mediaService,
                                                 std::shared_ptr<EventListener> listener,
                                                 const std::shared_ptr<SettingServiceImpl>& settingService,
                                                 const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                 const std::shared_ptr<ControlService>& controlService,
                                                 const std::shared_ptr<IPPTInfoServiceImpl>& infoService);
// Defined by the control layer.
std::shared_ptr<ControlService> createControlService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                     std::shared_ptr<StreamListener>& streamListener,
                                                     std::shared_ptr<InfoServiceImpl>& infoService);

} // namespace libkavro
