#pragma once

#include "foundation/CheckedWait.h"
#include "foundation/LibraryMutex.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace libkavro {

// An outcome: success or failure, with an optional value (for a failure, e.g. a text).
template <typename T>
struct AsyncResult {
    bool succeeded = false;
    std::optional<T> value;
};

// What every promise offers without its value type: one finished callback.
//
// - The callback runs once: at resolution, or at registration when already resolved; it runs
//   after the promise's lock is let go, on the resolving (or registering) thread.
// - A second registration before resolution replaces the first callback, which never runs.
class BasePromise {
public:
    void onFinished(std::function<void()> callback);
    bool isFinished() const;

protected:
    // Stores the outcome under the lock, runs the callback, then `deliver`s the outcome; what the
    // callback throws passes on after the outcome has been delivered.
    void _resolve(const std::function<void()>& store, const std::function<void()>& deliver);

private:
    // Guards `_finishedCallback`, `_finished` and the outcome of the derived promise; never held while the
    // finished callback runs. A leaf lock for the library.
    mutable LibraryMutex _mutex;
    std::function<void()> _finishedCallback;
    bool _finished = false;
};

// A promise resolved once with an `AsyncResult<T>`, read either by callback or by a blocking `get`.
//
// - Always made with `std::make_shared` (`succeed` and `fail` return `shared_from_this()`).
// - Resolve it once: a second resolution stores the new outcome, runs nothing and throws
//   `std::future_error` to its caller.
// - `get` blocks until resolved, `getFor` at most a given time; one of them may be called once, from
//   any thread.
template <typename T>
class PromiseImpl : public std::enable_shared_from_this<PromiseImpl<T>>, public BasePromise {
public:
    void resolve(AsyncResult<T> result) {
        _resolve([&] { stored = result; }, [&] { _promise.set_value(std::move(result)); });
    }

    std::shared_ptr<PromiseImpl> succeed() { return _resolved({true, std::nullopt}); }
    std::shared_ptr<PromiseImpl> succeed(T value) { return _resolved({true, std::move(value)}); }
    std::shared_ptr<PromiseImpl> fail() { return _resolved({false, std::nullopt}); }
    std::shared_ptr<PromiseImpl> fail(T value) { return _resolved({false, std::move(value)}); }

    AsyncResult<T> get() { return checkedGet(_promise.get_future()); }
    // The outcome, or empty when the promise was not resolved within `limit`.
    std::optional<AsyncResult<T>> getFor(std::chrono::milliseconds limit) {
        auto future = _promise.get_future();
        if (checkedWaitFor(future, limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // The last outcome given; read it once the promise has finished (in its finished callback or
    // in the function given to `waitForPromises`), when no resolution can race with the read.
    std::optional<AsyncResult<T>> stored;

private:
    std::shared_ptr<PromiseImpl> _resolved(AsyncResult<T> result) {
        resolve(std::move(result));
        return this->shared_from_this();
    }

    std::promise<AsyncResult<T>> _promise;
};

// Calls `onAll` once, when every promise of the list has finished: at once (on the calling
// thread) when the list is empty or all are resolved already, else on the thread that resolves
// the last one, after that promise's lock is let go. A null entry is logged at WARN and counts as finished;
// a promise listed twice is waited for once. Replaces a finished callback registered earlier on
// the listed promises.
void waitForPromises(std::vector<std::shared_ptr<BasePromise>> promises, std::function<void()> onAll);

} // namespace libkavro
