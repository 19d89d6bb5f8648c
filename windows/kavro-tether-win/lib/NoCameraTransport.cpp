/*
 * Answers device requests with one fixed failure and connection attempts with NO_CONNECTION, while
 * disconnect clears the connected flag and succeeds whether or not a connection existed.
 */
#include "NoCameraTransport.h"

libkavro::USBPTPResponse NoCameraTransport::sendRequest(uint32_t, std::vector<uint32_t>, std::vector<uint8_t>,
                                                        std::shared_ptr<libkavro::ResponseFileWriter>) {
    std::lock_guard lock(requestMutex);
    libkavro::USBPTPResponse response;
    response.code = libkavro::ResultCode::UNKNOWN_ERROR;
    response.responseCode = 0x2002;
    return response;
}

libkavro::Result NoCameraTransport::connect() { return libkavro::Result(libkavro::ResultCode::NO_CONNECTION); }

libkavro::Result NoCameraTransport::disconnect() {
    connected = false;
    return libkavro::Result(libkavro::ResultCode::SUCCESS);
}
