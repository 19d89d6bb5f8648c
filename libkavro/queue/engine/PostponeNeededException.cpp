/*
 * Builds the signal that parks a running task, where the two factories differ only in the `skip`
 * flag, and passes the new handle on to the callback it carries.
 */
#include "queue/engine/PostponeNeededException.h"

namespace libkavro {

PostponeNeededException::PostponeNeededException(bool skip, OnPostponed onPostponed)
    : skip(skip), _onPostponed(std::move(onPostponed)) {}

PostponeNeededException PostponeNeededException::retryOperation(OnPostponed onPostponed) {
    return PostponeNeededException(false, std::move(onPostponed));
}

PostponeNeededException PostponeNeededException::skipOperation(OnPostponed onPostponed) {
    return PostponeNeededException(true, std::move(onPostponed));
}

const char* PostponeNeededException::what() const noexcept {
    return skip ? "Postponing the current task, skipping the postponing operation"
                : "Postponing the current task, retrying the postponing operation";
}

void PostponeNeededException::wasPostponed(PostponedQTask handle) const {
    // The constructor fills the optional even from an empty function, so the second test prevents
    // `std::bad_function_call`.
    if (_onPostponed && *_onPostponed) {
        (*_onPostponed)(std::move(handle));
    }
}

} // namespace libkavro
