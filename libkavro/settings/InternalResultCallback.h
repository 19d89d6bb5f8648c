#pragma once

#include "foundation/Callbacks.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"

#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <utility>

namespace libkavro {

// The result callback with which library code waits for, or reacts to, the answer of an asynchronous operation.
//
// - Each answer fulfils a promise: the first the one made at construction, every later one a fresh promise, so a
//   second answer never meets a satisfied promise. `getResult` hands out the future of the current promise once;
//   a second call for the same promise throws std::future_error (future_already_retrieved).
// - The forwarding function, when given, runs after each answer on the answering thread, outside the lock.
// - Waiting on the future blocks until the operation answers: never wait on the thread that must answer (the
//   task queue's worker). Use one callback per awaited operation.
//
// Thread-safety: `result` and `getResult` may be called from any threads at once.
class InternalResultCallback : public ResultCallback {
public:
    InternalResultCallback() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InternalResultCallback>>>
    explicit InternalResultCallback(F&& function) : _function(std::forward<F>(function)) {}

    std::future<Result> getResult();

protected:
    void onResult(const Result& result) override;

private:
    const std::function<void(const Result&)> _function;
    LibraryMutex _mutex; // guards `_promise` and `_delivered`; a leaf lock, released before `_function` runs
    std::promise<Result> _promise;
    bool _delivered = false;
};

} // namespace libkavro
