#pragma once

#include "foundation/Callbacks.h"
#include "foundation/CameraModelDetails.h"
#include "foundation/Enums.h"
#include "queue/engine/TaskImpl.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace libkavro {

// What the application may ask about the connected camera beyond its settings: its model and details, the
// library features it supports, its battery level and remaining images, and its network credentials.
// Operations that talk to the camera return the handle of the queued work, or an empty pointer when nothing was
// queued; each answers its callback exactly once.
class InfoService {
public:
    virtual ~InfoService() = default;

    virtual std::shared_ptr<Task> getInfo(InfoType type, Priority priority,
                                          std::shared_ptr<ResultCallback> callback) = 0;
    virtual CameraModelDetails getCameraModelDetails() = 0;
    virtual std::unordered_set<Feature> getSupportedFeatures() = 0;
    virtual bool isFeatureSupported(Feature feature) = 0;
    virtual std::shared_ptr<Task> uploadFirmware(const std::string& path, const std::string& version,
                                                 std::shared_ptr<ProgressCallback> callback) = 0;
    virtual std::shared_ptr<Task> getWifiCredentials(std::shared_ptr<ResultCallback> callback) = 0;
};

} // namespace libkavro
