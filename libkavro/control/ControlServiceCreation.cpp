/*
 * Builds the control service for a connection as an `IPPTControlServiceImpl` and hands it out as
 * the `ControlService` interface, so callers stay free of the concrete type.
 */
#include "connection/ServiceCreation.h"
#include "control/IPPTControlServiceImpl.h"

namespace libkavro {

std::shared_ptr<ControlService> createControlService(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                     std::shared_ptr<StreamListener>& streamListener,
                                                     std::shared_ptr<InfoServiceImpl>& infoService) {
    return std::make_shared<IPPTControlServiceImpl>(connection, streamListener, infoService);
}

} // namespace libkavro
