#pragma once

#include "db/DbService.h"
#include "db/ToolServiceImpl.h"
#include "files/FileServiceImpl.h"
#include "foundation/CropClient.h"
#include "foundation/Enums.h"
#include "foundation/Logging.h"
#include "queue/Transport.h"
#include "queue/USBCameraDelegate.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace libkavro {

class AsyncTaskQueue;

// The library's options, copied wherever a Dependencies is copied.
struct Configuration {
    bool firmwareCheck = false;
    bool mediaObjectInfoBackgroundLoading = false;
    std::string databaseFolder;
    std::string storageFolder;
    // Per-model switches; a flag whose set is empty holds for every model.
    std::map<FeatureFlag, std::set<CameraModel>> featureFlags;
};

// The library-wide objects every connection and service needs. Copies share the pointed-to objects. The
// library object always makes the database and tool services and the listener-callback queue; every other
// pointer may be empty.
struct Dependencies {
    Configuration configuration;
    std::shared_ptr<LogClient> logClient;
    std::shared_ptr<CropClient> cropClient;
    std::shared_ptr<TransportFactory> transportFactory;
    std::shared_ptr<FileServiceImpl> fileService;
    std::shared_ptr<DbService> dbService;
    std::shared_ptr<ToolServiceImpl> toolService;
    // The one worker that delivers the library's listener callbacks, in order.
    std::shared_ptr<AsyncTaskQueue> asyncTaskQueue;
    // The application's USB transport; when set, every PTP transaction goes through it.
    std::shared_ptr<USBCameraDelegate> usbDelegate;
};

} // namespace libkavro
