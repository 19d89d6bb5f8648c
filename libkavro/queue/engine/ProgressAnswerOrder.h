#pragma once

#include "foundation/LibraryMutex.h"

#include <cstddef>
#include <functional>

namespace libkavro {

// Keeps an operation's progress from reaching the application after its answer. Its progress goes down the
// listener's ordered line and its answer through the door on a thread of its own, so either could come first. A
// progress report can be dropped (the answer says how the operation ended); the answer must neither be lost nor wait
// behind the line, where a listener may be waiting for it.
//
// Guarantees:
// - `deliverProgress` runs the delivery on the calling thread while the operation has not answered, and drops it
//   (false) once it has: no progress of the operation starts after its answer, and what was still queued then is
//   never heard, a final 100 % included.
// - `answer` marks the operation answered and runs `giveAnswer` on the calling thread before it returns, unless a
//   progress delivery of the operation is running: then it returns at once, and `giveAnswer` starts on a completion
//   thread as soon as that delivery has returned. No thread waits for it, and the answer waits for nothing else: not
//   for the line, not for this operation's queued progress.
// - So a listener may wait inside a progress event for another operation's answer; one that waits there for this
//   operation's own answer waits for itself.
//
// Thread-safety: any thread. `answer` is called once. The lock is a leaf, never held while a delivery or the answer
// runs.
class ProgressAnswerOrder {
public:
    bool deliverProgress(const std::function<void()>& delivery);
    void answer(std::function<void()> giveAnswer);

private:
    void _delivered();

    LibraryMutex _mutex; // guards the members below; a leaf lock
    bool _answered = false;
    size_t _delivering = 0;            // progress deliveries running
    std::function<void()> _heldAnswer; // given by `answer` while a delivery ran
};

} // namespace libkavro
