#include "media/IPPTMediaServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"

namespace libkavro {

IPPTMediaServiceImpl::IPPTMediaServiceImpl(const Dependencies& dependencies,
                                           const std::shared_ptr<IPPTConnectionServiceImpl>& connection)
    : MediaServiceImpl(dependencies, connection) {}

bool IPPTMediaServiceImpl::browseMediaObjects(const std::function<void(int)>& progress) {
    initialize(false);
    {
        std::lock_guard lock(_catalogueMutex);
        _catalogueState = CatalogueState::INITIALIZED;
    }
    if (progress) progress(100); // an empty catalogue is listed completely
    return true;
}

void IPPTMediaServiceImpl::handleObjectAddedEvent(uint32_t) {}

void IPPTMediaServiceImpl::removeObjectHandle(uint32_t) {}

void IPPTMediaServiceImpl::reloadMediaRating(const std::string&) {}

} // namespace libkavro
