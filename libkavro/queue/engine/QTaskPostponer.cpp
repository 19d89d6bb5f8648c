/*
 * Holds back tasks that match a stored predicate and passes their handles to `resume` once the
 * rule is switched off. A matching task leaves `attemptTask` through an exception, and the
 * callback that exception carries records the handle. One mutex covers both the predicate and the
 * handle list, so a handle recorded after the switch-off finds no predicate and is resumed on the
 * spot.
 */
#include "queue/engine/QTaskPostponer.h"

#include "foundation/Logging.h"

#include <utility>

namespace libkavro {

bool QTaskPostponer::activate(Predicate newPredicate) {
    std::lock_guard lock(mutex);
    if (predicate) {
        LogStream::warn(DefaultLogTag) << "QTaskPostponer: already activated..";
        return false;
    }
    predicate = std::move(newPredicate);
    LogStream::debug(DefaultLogTag) << "QTaskPostponer: activated!";
    return true;
}

void QTaskPostponer::deactivate() {
    std::lock_guard lock(mutex);
    LogStream::warn(DefaultLogTag) << "QTaskPostponer: deactivating..";
    LogStream::warn(DefaultLogTag) << "QTaskPostponer: resuming " << postponedHandles.size() << " tasks..";
    // The exchange empties the member first, so the loop walks a detached vector that a nested
    // `_recordParked` on this thread cannot reallocate.
    for (const auto& handle : std::exchange(postponedHandles, {})) {
        resume(handle);
    }
    predicate.reset();
    LogStream::warn(DefaultLogTag) << "QTaskPostponer: deactivated!";
}

bool QTaskPostponer::isActive() const {
    std::lock_guard lock(mutex);
    return predicate.has_value();
}

void QTaskPostponer::attemptTask(const std::shared_ptr<QTask>& task) {
    std::lock_guard lock(mutex);
    if (predicate && (*predicate)(task)) {
        throw PostponeNeededException::retryOperation([this](PostponedQTask handle) { _recordParked(handle); });
    }
}

void QTaskPostponer::_recordParked(const PostponedQTask& handle) {
    std::lock_guard lock(mutex);
    if (predicate) {
        postponedHandles.push_back(handle);
    } else {
        // Deactivated between the signal and the parking: nobody would resume it later.
        resume(handle);
    }
}

} // namespace libkavro
