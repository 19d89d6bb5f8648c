#pragma once

// The media catalogue over the real network connect: the simulated camera with its object property lists, the
// connect that lists it, and the objects a test gives the camera.

#include "connection/IPPTConnectionServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"
#include "simcam/CatalogueOperations.h"
#include "support/CameraProperties.h"
#include "support/NetworkConnectRig.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// The vendor handle of a file: storage nibble, object id, format nibble (1 DNG, 2 JPG, 9 or 8 video).
constexpr uint32_t vendorHandle(uint32_t objectId, uint32_t format, uint32_t storage = 0x8) {
    return storage << 28 | objectId << 4 | format;
}

inline simcam::ObjectEntry cameraFile(uint32_t handle, std::string name, std::string date, uint64_t size,
                                      std::vector<simcam::ObjectProperty> extra = {}) {
    simcam::ObjectEntry entry;
    entry.handle = handle;
    entry.filename = std::move(name);
    entry.captureDate = std::move(date);
    entry.size = size;
    entry.seed = handle;
    entry.properties = std::move(extra);
    return entry;
}

inline simcam::ObjectProperty u16Property(uint16_t code, uint16_t value) {
    return simcam::ObjectProperty::of(code, simcam::PtpValue::u16(value));
}
inline simcam::ObjectProperty u32Property(uint16_t code, uint32_t value) {
    return simcam::ObjectProperty::of(code, simcam::PtpValue::u32(value));
}

struct CatalogueRig {
    // A camera of `model` (a name of the settings database) that lists its catalogue as `script` says.
    explicit CatalogueRig(std::shared_ptr<simcam::CatalogueScript> script = nullptr,
                          const std::string& model = PlainModel) {
        simcam::registerCatalogueOperations(*net.camera, std::move(script));
        simcam::DeviceInfo info;
        info.model = model;
        net.camera->setDeviceInfo(info);
    }
    ~CatalogueRig() {
        if (connection) connection->disconnect(libkavro::DisconnectMethod::NORMAL);
    }

    void add(simcam::ObjectEntry entry) { net.camera->addObject(std::move(entry)); }

    // The network connect with its listing, on a connection of the test's own (so that the protocol and the
    // feature flags can be chosen); the one final update, or empty when there was not exactly one.
    std::optional<libkavro::ProgressUpdate>
    connect(std::shared_ptr<libkavro::EventListener> listener = nullptr,
            std::shared_ptr<ProgressRecorder> recorder = std::make_shared<ProgressRecorder>(),
            libkavro::Protocol protocol = libkavro::Protocol::IPPT,
            std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> featureFlags = {}) {
        auto dependencies = net.dependencies;
        dependencies.configuration.featureFlags = std::move(featureFlags);
        connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(dependencies);
        libkavro::CameraInfo info;
        info.name = "simcam";
        info.protocol = protocol;
        connection->connect(info, "libkavro-ptpip", std::move(listener), nullptr, nullptr, false, recorder);
        const auto finals = recorder->finalUpdates();
        if (finals.size() != 1) return std::nullopt;
        return finals.front();
    }

    std::shared_ptr<libkavro::IPPTMediaServiceImpl> media() const {
        return std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(connection->getMediaService());
    }
    // A copy of the catalogued object, or empty.
    std::optional<libkavro::MediaObjectInfo> object(const std::string& id) const {
        const auto found = media()->getObjectInfo(id);
        if (!found) return std::nullopt;
        return *found;
    }

    NetworkConnectRig net;
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;
};

} // namespace kavro_test
