/*
 * Keeps the codec's throws out of line, so that the header needs neither Result.h nor the
 * exception type.
 */
#include "foundation/IPPTByteCursor.h"

#include "foundation/Result.h"

namespace libkavro {

void throwIPPTReadError(const char* message) { throw LibkavroException(message, ResultCode::DATA_INVALID); }

void IPPTByteCursor::fail(const char* message) const {
    if (_onFailure) _onFailure(message);
    // Also reached when the hook returns, because a [[noreturn]] function must not fall through.
    throwIPPTReadError(message);
}

void throwIPPTWriteError(const char* message) { throw LibkavroException(message, ResultCode::INVALID_PARAMETER); }

} // namespace libkavro
