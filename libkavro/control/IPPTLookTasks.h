#pragma once

#include "connection/ConnectionServices.h"
#include "control/IPPTLooksManager.h"
#include "foundation/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace libkavro {

class QueueServiceImpl;

// The looks operations of the vendor control service, over its `IPPTLooksManager`.
//
// Guarantees: each checks its arguments (INVALID_PARAMETER at once, on the calling thread) and queues one HIGH task
// whose body asks the looks manager; it answers exactly once: the body's result, the looks manager's refusal, or
// OPERATION_FAILED when the queue is gone or the task is dropped before its body runs.
//
// Ownership: owned by the control service, which lets it go with itself; it holds the queue weakly and the looks
// manager strongly, which the task bodies hold weakly, so a task that runs after the service is gone answers
// OPERATION_FAILED. No state of its own besides; any thread may call.
class IPPTLookTasks {
public:
    using Callback = ControlService::Callback;
    using TaskHandle = ControlService::TaskHandle;

    IPPTLookTasks(std::weak_ptr<QueueServiceImpl> queue, std::shared_ptr<IPPTLooksManager> looks);

    TaskHandle listLooks(Callback callback);
    TaskHandle uploadLook(const std::string& id, const std::string& name, const std::vector<uint8_t>& lut,
                          const std::vector<uint8_t>& icon, Callback callback);
    TaskHandle deleteLook(const std::string& id, Callback callback);
    TaskHandle getActiveLook(Callback callback);
    TaskHandle setActiveLook(const std::string& id, Callback callback);

    IPPTLooksManager& looksManager() { return *_looksManager; }

private:
    // Queues `body` as a HIGH synchronous task that answers once: the body's result, or the exception's that the
    // looks manager throws, or OPERATION_FAILED when the task never ran.
    TaskHandle _queueLookTask(const std::shared_ptr<QueueServiceImpl>& queue, Callback callback,
                              std::function<Result(IPPTLooksManager&)> body);

    const std::weak_ptr<QueueServiceImpl> _queueService;
    const std::shared_ptr<IPPTLooksManager> _looksManager;
};

} // namespace libkavro
