#include "queue/engine/ApplicationDoor.h"

#include "foundation/LibraryMutex.h"
#include "foundation/ServingThread.h"
#include "queue/engine/QCommand.h"

namespace libkavro {

void deliverToApplication(std::function<void()> delivery) {
    if (!onServingThread() && lock_rule::heldByThisThread() == 0) {
        delivery();
        return;
    }
    detail::runOnCompletionThread(std::move(delivery));
}

void answerApplication(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    if (!callback) return;
    deliverToApplication([callback, result] { callback->result(result); });
}

} // namespace libkavro
