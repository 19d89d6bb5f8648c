/*
 * Turns the exception that ended a task into a result code, a full `Result` or a log line, by
 * rethrowing it and letting the handlers sort it by type.
 */
#include "queue/engine/TaskResultHelpers.h"

#include "foundation/Logging.h"

namespace libkavro {

ResultCode resultCodeFromException(std::exception_ptr exception) {
    try {
        // The pointer must not be null, since `std::rethrow_exception` is undefined for a null
        // one; `operationFailedDataToResultCode` and `taskResultToResultCode` test it before they
        // call.
        std::rethrow_exception(exception);
    } catch (const LibkavroException& e) {
        return e.getResult().code;
    } catch (...) {
        return ResultCode::UNKNOWN_ERROR;
    }
}

Result resultFromException(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const LibkavroException& e) {
        return e.getResult();
    } catch (const std::exception& e) {
        return Result(ResultCode::UNKNOWN_ERROR, std::nullopt, e.what());
    } catch (...) {
        return Result(ResultCode::UNKNOWN_ERROR, std::nullopt, "unknown exception");
    }
}

namespace detail {
void logTaskException(std::exception_ptr exception) noexcept {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        LogStream::error(DefaultLogTag) << "QTask failed with exception: " << e.what();
    } catch (...) {
        LogStream::error(DefaultLogTag) << "QTask failed with exception: unknown exception";
    }
}
} // namespace detail

} // namespace libkavro
