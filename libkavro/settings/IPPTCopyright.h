#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Result.h"
#include "queue/engine/Coroutine.h"

#include <memory>
#include <optional>
#include <string>

namespace libkavro {

class IPPTConnectionServiceImpl;

// The camera's copyright texts (CopyrightInfo and Artist) of a vendor-PTP connection, owned by its setting service.
//
// Guarantees:
// - A read or write is a coroutine the caller runs on the connection's task queue; it answers once, and
//   OPERATION_FAILED when the connection is gone or the queue drops it.
// - A write refuses a text longer than 20 bytes (INVALID_PARAMETER) before it touches the camera, and writes the
//   artist before the name.
// - The frames hold the connection weakly and hold neither this object nor its owner: a queued coroutine may
//   outlive them all.
//
// Threads: any thread may start a read or write; the object itself is fixed at construction.
class IPPTCopyright {
public:
    explicit IPPTCopyright(std::weak_ptr<IPPTConnectionServiceImpl> connection);

    Coroutine<Result> read() const;
    Coroutine<Result> write(CopyrightInfo info) const;

private:
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
};

// SUCCESS with a payload carrying the copyright texts, and the message.
Result makeCopyrightInfoResult(const CopyrightInfo& info, std::optional<std::string> message);

} // namespace libkavro
