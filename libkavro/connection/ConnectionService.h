#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/Callbacks.h"
#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/Events.h"
#include "foundation/Result.h"
#include "foundation/Stream.h"

#include <memory>
#include <string>

namespace libkavro {

class FileServiceImpl;
class InfoService;

// A camera-side transport of the application's own that replaces the library's channels. The library only
// tests whether one was given; no implementation exists in this system.
class EAPTPTransport {
public:
    virtual ~EAPTPTransport() = default;
};

// The application's door to a camera connection: connect, disconnect, the connection's state and its services.
// `connect` reports its outcome only through the progress callback, before it returns.
class ConnectionService {
public:
    virtual ~ConnectionService() = default;

    virtual void connect(const CameraInfo& info, std::string clientName, std::shared_ptr<EventListener> eventListener,
                         std::shared_ptr<StreamListener> streamListener, std::shared_ptr<EAPTPTransport> transport,
                         bool skipInitialisation, std::shared_ptr<ProgressCallback> callback) = 0;
    virtual Result disconnect(DisconnectMethod method) = 0;
    virtual ConnectionState getConnectionState() = 0;
    virtual std::shared_ptr<MediaService> getMediaService() = 0;
    virtual std::shared_ptr<SettingService> getSettingService() = 0;
    virtual std::shared_ptr<ControlService> getControlService() = 0;
    virtual std::shared_ptr<FileServiceImpl> getFileService() = 0;
    virtual std::shared_ptr<InfoService> getInfoService() = 0;
};

} // namespace libkavro
