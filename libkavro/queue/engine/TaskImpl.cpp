/*
 * Keeps the commands registered on a task handle and passes a cancel on to them, whether they were
 * added before or after it.
 */
#include "queue/engine/TaskImpl.h"

#include <stdexcept>

namespace libkavro {

void TaskImpl::cancel() {
    std::lock_guard lock(mutex);
    for (const auto& command : qCommands) {
        command->markCancel();
    }
    cancelled = true;
}

void TaskImpl::addQCommand(std::shared_ptr<QCommand> command) {
    if (!command) {
        throw std::runtime_error("Tried to add empty qTask to task");
    }
    std::lock_guard lock(mutex);
    if (cancelled) {
        command->markCancel();
    }
    qCommands.push_back(std::move(command));
}

std::vector<std::shared_ptr<QCommand>> TaskImpl::getQCommands() const {
    std::lock_guard lock(mutex);
    // Copied under the lock, so callers iterate their own list.
    return qCommands;
}

} // namespace libkavro
