#include "queue/engine/QueueLogging.h"

#include "foundation/Logging.h"

namespace libkavro::detail {

void logFatal(const std::string& message) noexcept {
    try {
        logMessage(LogLevel::FATAL, message, DefaultLogTag);
    } catch (...) {
        // A failing log client: the line is lost.
    }
}

} // namespace libkavro::detail
