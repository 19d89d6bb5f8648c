#pragma once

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

// The library's options, copied wherever a Dependencies is copied.
struct Configuration {
    bool firmwareCheck = false;
    bool mediaObjectInfoBackgroundLoading = false;
    std::string databaseFolder;
    std::string storageFolder;
    // Per-model switches; a flag whose set is empty holds for every model.
    std::map<FeatureFlag, std::set<CameraModel>> featureFlags;
};

// The library-wide objects every connection and service needs. Copies share the pointed-to objects; every
// pointer may be empty.
struct Dependencies {
    Configuration configuration;
    std::shared_ptr<LogClient> logClient;
    std::shared_ptr<CropClient> cropClient;
    std::shared_ptr<TransportFactory> transportFactory;
    // The application's USB transport; when set, every PTP transaction goes through it.
    std::shared_ptr<USBCameraDelegate> usbDelegate;
};

} // namespace libkavro
