#pragma once

#include "foundation/Result.h"

namespace libkavro {

// The answer of a call refused before it ran (the process at its thread limit): while one lives on a thread, every
// failure the door into application code delivers there (a `ResultCallback`'s failed result, a `ProgressCallback`'s
// failure) is the refusal, code and message, whatever the refused operation makes of its steps that never ran. So
// every operation answers a refusal alike, mapped in this one place. It belongs to the refused call, not the thread:
// the library's completion threads carry it to the jobs given under it (`detail::runOnCompletionThread`), every other
// job runs without it, and application code entered through the door runs without it, so that another call made
// and answered on the same thread meanwhile answers its own code.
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

private:
    Result _refusal;
    const Result* _outer;
};

} // namespace libkavro
