#pragma once

#include "connection/ServiceFactory.h"

#include <memory>

namespace libkavro {

class DbService;
class PtpUtils;

// The services of the layers above the connection, as the record a connection makes them through: the
// vendor-PTP media, setting, control and event services. Stateless; one record may serve any number of
// connections on any threads.
std::shared_ptr<const ServiceFactory> makeServiceFactory();

// The PTP utilities over `dbService`, which they keep alive.
std::shared_ptr<PtpUtils> makePtpUtils(std::shared_ptr<DbService> dbService);

} // namespace libkavro
