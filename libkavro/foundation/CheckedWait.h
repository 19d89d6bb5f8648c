#pragma once

#include "foundation/LibraryMutex.h"

#include <chrono>
#include <future>

namespace libkavro {

// A library thread's waits for another thread's result. Each checks the lock rule first: the thread that must
// answer may need a lock this one holds, so none may be held. Every such wait in the library goes through these.

// The result of `future`, waited for.
template <typename T>
T checkedGet(std::future<T> future) {
    checkNoLibraryLockHeld("a wait for another thread's result");
    return future.get();
}

template <typename T>
void checkedWait(const std::future<T>& future) {
    checkNoLibraryLockHeld("a wait for another thread's result");
    future.wait();
}

template <typename T, typename Rep, typename Period>
std::future_status checkedWaitFor(const std::future<T>& future, const std::chrono::duration<Rep, Period>& limit) {
    checkNoLibraryLockHeld("a wait for another thread's result");
    return future.wait_for(limit);
}

} // namespace libkavro
