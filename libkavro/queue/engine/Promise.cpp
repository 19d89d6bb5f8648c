/*
 * Settles under the promise's lock whether registration or resolution came first, so a callback is
 * either kept for the resolver or run at once by the registering thread. Waiting for a list builds
 * on that: each distinct promise gets a callback that raises a shared count.
 */
#include "queue/engine/Promise.h"

#include "foundation/Logging.h"

#include <atomic>
#include <unordered_set>
#include <utility>

namespace libkavro {

void BasePromise::onFinished(std::function<void()> callback) {
    {
        std::lock_guard lock(_mutex);
        if (!_finished) {
            _finishedCallback = std::move(callback);
            return;
        }
    }
    callback();
}

bool BasePromise::isFinished() const {
    std::lock_guard lock(_mutex);
    return _finished;
}

void BasePromise::_resolve(const std::function<void()>& store, const std::function<void()>& deliver) {
    std::function<void()> callback;
    {
        std::lock_guard lock(_mutex);
        store();
        _finished = true;
        // Taken out of the member, so a second resolution finds no callback to run.
        callback = std::exchange(_finishedCallback, nullptr);
    }
    // Outside the lock: the callback is the library's or the application's code, and may resolve other promises.
    std::exception_ptr failure;
    if (callback) {
        try {
            callback();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    try {
        // A waiter in `get` wakes even when the callback failed.
        deliver();
    } catch (...) {
        // The callback's exception wins over one from `deliver`; only one can be rethrown.
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void waitForPromises(std::vector<std::shared_ptr<BasePromise>> promises, std::function<void()> onAll) {
    std::vector<std::shared_ptr<BasePromise>> distinct;
    std::unordered_set<const BasePromise*> seen;
    for (auto& promise : promises) {
        if (!promise) {
            LogStream::warn(DefaultLogTag) << "waitForPromises was called with a null Promise";
        } else if (seen.insert(promise.get()).second) {
            distinct.push_back(std::move(promise));
        }
    }
    // With nothing to count, no callback would ever run `onAll`.
    if (distinct.empty()) {
        onAll();
        return;
    }
    auto finishedCount = std::make_shared<std::atomic<size_t>>(0);
    auto sharedOnAll = std::make_shared<std::function<void()>>(std::move(onAll));
    // Fixed before registering, since resolved promises count inside this loop: with three
    // promises, one resolved already, the count is 1 early, and only the finisher that reads 2
    // gets 2 + 1 == 3.
    const size_t total = distinct.size();
    for (const auto& promise : distinct) {
        promise->onFinished([finishedCount, sharedOnAll, total] {
            // The value of the increment itself decides, so exactly one finisher calls `onAll`.
            if (finishedCount->fetch_add(1) + 1 == total) {
                (*sharedOnAll)();
            }
        });
    }
}

} // namespace libkavro
