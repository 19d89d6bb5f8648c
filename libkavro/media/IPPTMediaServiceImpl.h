#pragma once

#include "media/MediaServiceImpl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace libkavro {

class IPPTConnectionServiceImpl;

// The media catalogue of a vendor-PTP connection. For now it lists nothing and the camera's object events leave
// the (empty) catalogue as it is.
class IPPTMediaServiceImpl : public MediaServiceImpl {
public:
    IPPTMediaServiceImpl(const Dependencies& dependencies,
                         const std::shared_ptr<IPPTConnectionServiceImpl>& connection);

    // Lists the camera's media objects, reporting whole percentages through `progress` (which may be empty);
    // true on success.
    bool browseMediaObjects(const std::function<void(int)>& progress);
    void handleObjectAddedEvent(uint32_t handle);
    void removeObjectHandle(uint32_t handle);
    void reloadMediaRating(const std::string& objectId);
};

} // namespace libkavro
