#pragma once

#include "foundation/LibraryMutex.h"
#include "queue/engine/PostponeNeededException.h"
#include "queue/engine/QTask.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace libkavro {

// A switchable rule that parks every task matching a predicate before its next step and resumes
// them all, in parking order, when it is switched off.
//
// - `attemptTask` runs on the queue's worker before every step; the predicate runs there, under
//   this postponer's lock.
// - A task parked while `deactivate` runs is resumed at once rather than left behind.
// - Lock order: this postponer's (recursive) lock comes first; `resume` then takes the handler's
//   postponed-list lock and the queue lock.
class QTaskPostponer {
public:
    using Predicate = std::function<bool(const std::shared_ptr<QTask>&)>;

    explicit QTaskPostponer(std::function<void(const PostponedQTask&)> resume) : resume(std::move(resume)) {}

    // False, with a WARN line, when already active.
    bool activate(Predicate predicate);
    void deactivate();
    bool isActive() const;

    // Throws the retry signal when the postponer is active and the predicate holds for `task`.
    void attemptTask(const std::shared_ptr<QTask>& task);

private:
    void _recordParked(const PostponedQTask& handle);

    const std::function<void(const PostponedQTask&)> resume;
    // Guards `predicate` and `postponedHandles`; held while the predicate runs and while
    // `deactivate` resumes. Recursive, since a predicate or a resume may come back here.
    mutable LibraryRecursiveMutex mutex;
    std::optional<Predicate> predicate;
    std::vector<PostponedQTask> postponedHandles;
};

} // namespace libkavro
