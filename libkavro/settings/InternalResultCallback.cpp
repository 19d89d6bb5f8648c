/*
 * Keeps each answer in a promise under the lock before forwarding it, so a single answer that
 * arrives before getResult is still there to collect.
 */
#include "settings/InternalResultCallback.h"

namespace libkavro {

void InternalResultCallback::onResult(const Result& result) {
    {
        std::lock_guard lock(_mutex);
        if (_delivered) {
            _promise = std::promise<Result>();
        }
        _delivered = true;
        _promise.set_value(result);
    }
    if (_function) {
        _function(result);
    }
}

std::future<Result> InternalResultCallback::getResult() {
    std::lock_guard lock(_mutex);
    return _promise.get_future();
}

} // namespace libkavro
