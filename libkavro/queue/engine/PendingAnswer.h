#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"

#include <atomic>
#include <memory>

namespace libkavro {

// The one answer an operation owes its caller's callback: given exactly once, through the door into application
// code (`answerApplication`), and given as a failure when nobody gives it.
//
// Guarantees:
// - The first `answer` answers the callback; later ones do nothing. An answer of several parts (`parts` > 1)
//   answers once that many have come: SUCCESS when every part succeeded, else the failure given at construction.
// - Its end answers that failure when the callback was not answered yet: an operation whose steps all let go of
//   it without answering (a task dropped, a completion that never ran) still answers, once.
// - Given on a serving thread or under a library lock, the answer runs on a completion thread; otherwise on the
//   answering thread (or the one that ends it), before `answer` or the end returns.
// - Move-only: a moved-from answer does nothing, at its end included. Steps that may each answer share one through
//   a `std::shared_ptr`; the end of its last holder gives the failure.
//
// Thread-safety: `answer` may be called from any threads at once; moving and assigning are for its sole holder.
class PendingAnswer {
public:
    // Owes `callback` (none: nothing is answered) one answer of `parts` parts (at least one).
    explicit PendingAnswer(std::shared_ptr<ResultCallback> callback,
                           Result failure = Result(ResultCode::OPERATION_FAILED), int parts = 1);
    PendingAnswer(PendingAnswer&& other) noexcept;
    // Ends the answer this one owed first (answering its failure), then takes `other`'s.
    PendingAnswer& operator=(PendingAnswer&& other) noexcept;
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer();

    // Gives `result`, or one part of it; what the callback throws passes on to the caller.
    void answer(const Result& result);

private:
    void _end() noexcept;

    std::shared_ptr<ResultCallback> _callback; // none once moved from
    Result _failure;
    int _parts;
    std::atomic<int> _partsLeft;
    std::atomic<bool> _partFailed{false};
};

// A callback that gives each result it receives to `answer` as one part: a step that answers through a
// `ResultCallback` answers through the shared pending answer.
std::shared_ptr<ResultCallback> answeringCallback(std::shared_ptr<PendingAnswer> answer);

} // namespace libkavro
