#pragma once

#include "foundation/LibraryMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace libkavro {

// The answers to reads of one camera value, which complete on any thread and in any order, applied so that an
// earlier read's answer never lands after a later one's: two changes close together are read twice, and the older
// answer last would leave a state the camera has left.
//
// Guarantees: each read takes a ticket when it is asked; an answer older than one accepted is dropped. One thread at
// a time applies, outside the lock (applying may wait for other work, such as a capture-mode change): the thread
// already applying takes the newest value accepted meanwhile before it leaves. An `apply` that throws ends that
// thread's turn; the next answer applies again.
//
// Threads: any thread may call. `_mutex` is a leaf lock, never held while `apply` runs.
class NewestValue {
public:
    using Read = std::function<std::optional<uint32_t>()>;
    using Apply = std::function<void(uint32_t)>;

    // The ticket of a read about to be asked.
    uint64_t ask() { return ++_asked; }
    // The answer of the read with `ticket`: `read` gives its value (none: nothing to apply) under the lock, and the
    // newest accepted value is applied. False when a later read's answer was accepted already: this one is dropped.
    bool offer(uint64_t ticket, const Read& read, const Apply& apply);

private:
    LibraryMutex _mutex;              // guards the members below
    uint64_t _accepted = 0;           // the ticket of the newest read whose answer was accepted
    std::optional<uint32_t> _pending; // accepted, not yet applied
    bool _applying = false;           // a thread is applying; it takes what is pending too
    std::atomic<uint64_t> _asked{0};  // the ticket of the newest read asked
};

} // namespace libkavro
