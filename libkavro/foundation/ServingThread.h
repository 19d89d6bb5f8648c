#pragma once

namespace libkavro {

// The delivery rule: application code (a result, a progress update, a listener event, an observer, a frame, a
// connection loss) runs on no thread whose progress other library work needs, so that it may ask for another
// operation and wait for the answer. The serving threads that run library work, a task queue's worker and the
// keep-alive worker, mark themselves with a `ServingThreadMark` for as long as they serve. A transport's receive
// threads carry no mark, as they deliver nothing themselves: the network road's event thread posts each event on
// the listener's line (`EventService`), and the USB transport's threads are the application's, running its own
// callbacks.
//
// Checked, as the lock rule is: every delivery into application code calls `checkApplicationDelivery`, which, while
// the lock rule is checked (`lock_rule::checked`: the library's Debug builds, or switched at run time), ends the
// process naming the place when a library lock is held or the calling thread is marked serving. The mark is kept in
// every build (`onServingThread` answers everywhere: a delivery that finds itself on a serving thread moves
// elsewhere).
//
// Thread-safety: the mark is thread-local; nothing is shared.

// Marks the constructing thread as serving until destroyed; marks nest.
class ServingThreadMark {
public:
    // `what` names the thread in the check's message; it must outlive the mark (a literal).
    explicit ServingThreadMark(const char* what) noexcept;
    ~ServingThreadMark();
    ServingThreadMark(const ServingThreadMark&) = delete;
    ServingThreadMark& operator=(const ServingThreadMark&) = delete;

private:
    const char* _outer;
};

// True on a thread that is marked serving.
bool onServingThread() noexcept;

// The check of one delivery into application code: no library lock held, not on a serving thread. `where` names
// the delivery. Kept in every build; it ends the process only while the lock rule is checked.
void checkApplicationDelivery(const char* where) noexcept;

} // namespace libkavro
