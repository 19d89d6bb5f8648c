/*
 * Builds the IPPT media service for a connection and pairs it with a browse function; that
 * function holds the service weakly, so it does not prolong its life and answers false once it is
 * gone.
 */
#include "connection/ServiceCreation.h"
#include "media/IPPTMediaServiceImpl.h"

namespace libkavro {

CreatedMediaService createMediaService(const Dependencies& dependencies,
                                       const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    auto service = std::make_shared<IPPTMediaServiceImpl>(dependencies, connection);
    std::weak_ptr<IPPTMediaServiceImpl> weak = service;
    return CreatedMediaService{service, [weak](std::function<void(int)> progress) {
                                   const auto locked = weak.lock();
                                   return locked && locked->browseMediaObjects(progress);
                               }};
}

} // namespace libkavro
