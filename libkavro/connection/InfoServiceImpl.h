#pragma once

#include "connection/InfoService.h"
#include "db/ToolService.h"
#include "foundation/CameraRecords.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace libkavro {

// The protocol-independent half of the device-info service: the feature set and the model details, both fixed
// by the subclass's constructor and read without a lock afterwards, and the database lookup of a model name.
class InfoServiceImpl : public InfoService {
public:
    explicit InfoServiceImpl(std::shared_ptr<ToolService> toolService);
    ~InfoServiceImpl() override;

    CameraModelDetails getCameraModelDetails() override { return _cameraModelDetails; }
    // The model alone, without copying the details' texts (the catalogue asks once per object).
    CameraModel getCameraModel() const { return _cameraModelDetails.model; }
    std::unordered_set<Feature> getSupportedFeatures() override { return _supportedFeatures; }
    bool isFeatureSupported(Feature feature) override { return _supportedFeatures.count(feature) > 0; }
    // Nothing here: the vendor service uploads.
    std::shared_ptr<Task> uploadFirmware(const std::string& path, const std::string& version,
                                         std::shared_ptr<ProgressCallback> callback) override;
    // OPERATION_NOT_SUPPORTED at once, on the calling thread.
    std::shared_ptr<Task> getWifiCredentials(std::shared_ptr<ResultCallback> callback) override;

    // The database's model and connection methods for the name; model UNKNOWN without methods when the tool
    // service is gone.
    Camera lookupCamera(const std::string& modelName) const;

protected:
    std::unordered_set<Feature> _supportedFeatures;
    CameraModelDetails _cameraModelDetails;
    const std::weak_ptr<ToolService> _toolService;
};

} // namespace libkavro
