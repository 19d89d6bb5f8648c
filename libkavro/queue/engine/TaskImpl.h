#pragma once

#include "foundation/Enums.h"
#include "foundation/LibraryMutex.h"
#include "queue/engine/QCommand.h"

#include <memory>
#include <mutex>
#include <vector>

namespace libkavro {

// The handle that an asynchronous library operation returns to its caller.
class Task {
public:
    virtual ~Task() = default;
    virtual Priority getPriority() const = 0;
    // Cancels every queued task of the operation; cooperative, see `TaskImpl`.
    virtual void cancel() = 0;
};

// A task handle: its priority and the queued tasks registered on it.
//
// - `cancel` marks every registered task; each finishes CANCELLED at its next step (a running
//   step is not interrupted). A task registered after the cancel is marked as it is registered.
// - Safe to use from any thread.
class TaskImpl : public Task {
public:
    explicit TaskImpl(Priority priority) : priority(priority) {}

    Priority getPriority() const override { return priority; }
    void cancel() override;

    // Registers a queued task; throws "Tried to add empty qTask to task" for an empty pointer.
    void addQCommand(std::shared_ptr<QCommand> command);
    std::vector<std::shared_ptr<QCommand>> getQCommands() const;

private:
    const Priority priority;
    // Guards `cancelled` and `qCommands`, so that a cancel and a registration never miss each
    // other. Held while the registered tasks are marked, which takes their leaf locks only.
    mutable LibraryMutex mutex;
    bool cancelled = false;
    std::vector<std::shared_ptr<QCommand>> qCommands;
};

} // namespace libkavro
