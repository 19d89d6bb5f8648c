/*
 * Supplies the failure data used when no cause is given, and the fatal log call that the result
 * template in the header makes.
 */
#include "queue/ptp/QOperationResult.h"

#include "foundation/Result.h"

namespace libkavro {

IPPTOperationFailedData::IPPTOperationFailedData()
    : exception(
          std::make_exception_ptr(LibkavroException("Unknown error in ippt operation", ResultCode::OPERATION_FAILED))) {
}

namespace detail {

void logOperationResultFatal(const char* message) { logMessage(LogLevel::FATAL, message, DefaultLogTag); }

} // namespace detail

} // namespace libkavro
