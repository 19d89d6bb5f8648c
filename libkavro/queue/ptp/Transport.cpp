/*
 * Turns a failed connect into one line of text; the caller passes the errno value in, so calls
 * made here cannot change it.
 */
#include "queue/ptp/Transport.h"

#include <fmt/format.h>

#include <cstring>

namespace libkavro {

std::string connectFailureText(const std::string& channel, const Transport& transport, int error) {
    const std::string peer = transport.peer();
    return fmt::format("error connecting to {} transport{}{}{}", channel, peer.empty() ? "" : " at ", peer,
                       error == 0 ? std::string() : fmt::format(": {}", std::strerror(error)));
}

} // namespace libkavro
