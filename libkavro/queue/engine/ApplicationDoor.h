#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"

#include <functional>
#include <memory>

namespace libkavro {

// The door into application code: every callback, listener and observer the application gives the library is
// reached through it. Its rule and what holds it are said in ApplicationDoor.cpp, the one file that owns it.

// Runs `delivery` where application code may run.
// - On the calling thread when that thread may run application code (no library lock held, not serving), before the
//   call returns; what it throws passes on to the caller.
// - Otherwise on a completion thread of its own (`CompletionRegistry`; at the thread limit, once one is free) and
//   the call returns at once; what it throws there is logged.
//
// Thread-safety: any thread.
void deliverToApplication(std::function<void()> delivery);

// Answers `callback` with `result` through `deliverToApplication` and the checked `ResultCallback::result`;
// nothing without a callback.
void answerApplication(const std::shared_ptr<ResultCallback>& callback, const Result& result);

// The answer of a call refused before it ran (the process at its thread limit): while one lives on a thread, every
// failure the door delivers there (a `ResultCallback`'s failed result, a `ProgressCallback`'s failure) is the
// refusal, code and message, whatever the refused operation makes of its steps that never ran. So every operation
// answers a refusal alike, mapped in this one place. It belongs to the refused call, not the thread: a job given
// under it elsewhere carries it (`carry`), every other job runs without it, and application code entered through the
// door runs without it, so that another call made and answered on the same thread meanwhile answers its own code.
//
// Thread-safety: thread-local; nothing is shared.
class RefusedAnswer {
public:
    explicit RefusedAnswer(Result refusal) noexcept;
    // Carries `refusal` to this thread, for a job given under it elsewhere; none: no refusal here meanwhile.
    explicit RefusedAnswer(const Result* refusal) noexcept;
    ~RefusedAnswer();
    RefusedAnswer(const RefusedAnswer&) = delete;
    RefusedAnswer& operator=(const RefusedAnswer&) = delete;

    // The refusal answered on this thread now, if any.
    static const Result* current() noexcept;
    // `job` to run on another thread: with the refusal answered here now when it answers the same call (`sameCall`),
    // else with none.
    static std::function<void()> carry(std::function<void()> job, bool sameCall);

private:
    Result _refusal;
    const Result* _outer;
};

} // namespace libkavro
