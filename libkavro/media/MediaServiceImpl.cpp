#include "media/MediaServiceImpl.h"

#include "connection/ConnectionServiceImpl.h"
#include "foundation/Logging.h"

namespace libkavro {

MediaServiceImpl::MediaServiceImpl(const Dependencies& dependencies,
                                   const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _dependencies(dependencies), _connection(connection) {}

void MediaServiceImpl::initialize(bool force) {
    std::lock_guard lock(_catalogueMutex);
    if (_catalogueState == CatalogueState::INITIALIZING) return;
    if (_catalogueState == CatalogueState::INITIALIZED && !force) return;
    LogStream::debug(DefaultLogTag) << "initializing media service";
    _catalogueState = CatalogueState::INITIALIZING;
}

} // namespace libkavro
