#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"
#include "foundation/ResponseFileWriter.h"

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

namespace libkavro {

// Writes a large data phase into its response file writer on a thread of its own, one batch of pieces at a time,
// while the transaction's thread receives the next bytes: the file's writes overlap the receives instead of adding
// to them.
//
// Guarantees:
// - Order: batches reach the writer in the order they were started, each whole before the next begins; `start`
//   first waits for the batch before it. So the memory of a batch stays in use until the next `start` or `finish`
//   returns, and no longer.
// - The thread runs the writer's disk writes only: no progress report, no callback, no library lock. The receiving
//   thread reports progress (`ResponseFileWriter::reportProgress`) when a batch is done, so every byte is written and
//   reported before `finish` returns, and the writer is never used on two threads at once.
// - A batch that throws (no memory) rethrows from the next `start` or `finish`; a failed disk write is the writer's
//   `failed()`, as when written in turn.
// - The thread starts with the object and is joined when it ends, the batch in hand written first: no thread when
//   no large data phase is received, and none outlives the transaction.
//
// Thread-safety: one receiving thread calls it. It waits for the writer's thread while holding the command channel,
// whose lock serialises transactions and is held across their receives and disk writes alike: the thread it waits
// for takes no lock of the library and never the channel's, so the wait is a disk write's, never a deadlock.
class BackgroundFileWrite {
public:
    using Pieces = std::vector<std::span<const uint8_t>>;

    explicit BackgroundFileWrite(ResponseFileWriter& writer);
    ~BackgroundFileWrite();
    BackgroundFileWrite(const BackgroundFileWrite&) = delete;
    BackgroundFileWrite& operator=(const BackgroundFileWrite&) = delete;

    // Waits for the batch before, reports its progress, and hands `pieces` to the thread; `pieces` comes back
    // empty, ready for the next batch.
    void start(Pieces& pieces);
    // Waits for the batch in hand and reports its progress.
    void finish();

private:
    void _run();
    // Waits until no batch is in hand; rethrows what the last one threw.
    void _waitIdle();

    ResponseFileWriter& _writer;
    LibraryMutex _mutex; // guards the three flags and `_error`; a leaf lock, never held while writing
    LibraryCondition _changed;
    bool _pending = false; // a batch is in hand: `_batch` is the thread's until it clears this
    bool _stopping = false;
    std::exception_ptr _error;
    Pieces _batch;
    // Last: started when everything above exists, joined first.
    OwnedThread _thread;
};

} // namespace libkavro
