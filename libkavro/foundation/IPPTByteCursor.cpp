#include "foundation/IPPTByteCursor.h"

#include "foundation/Result.h"

namespace libkavro {

void throwIPPTReadError(const char* message) { throw LibkavroException(message, ResultCode::DATA_INVALID); }

void throwIPPTWriteError(const char* message) { throw LibkavroException(message, ResultCode::INVALID_PARAMETER); }

} // namespace libkavro
