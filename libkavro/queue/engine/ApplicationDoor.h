#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"

#include <functional>
#include <memory>

namespace libkavro {

// The door into application code for a delivery that may start where application code must not run: a task
// queue's worker or another serving thread (`ServingThread.h`), or inside a library lock.
//
// Guarantees:
// - `delivery` runs on the calling thread when that thread may run application code (no library lock held, not
//   serving), before the call returns; what it throws passes on to the caller.
// - Otherwise it runs on a completion thread of its own (`CompletionRegistry`; at the thread limit, once one is
//   free) and the call returns at once; what it throws there is logged.
//
// Thread-safety: any thread.
void deliverToApplication(std::function<void()> delivery);

// Answers `callback` with `result` through `deliverToApplication` and the checked `ResultCallback::result`;
// nothing without a callback.
void answerApplication(const std::shared_ptr<ResultCallback>& callback, const Result& result);

} // namespace libkavro
