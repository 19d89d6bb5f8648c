#pragma once

#include "foundation/OwnedThread.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

// Reads settings again off the thread that reports their changes: a change marks its setting, one worker reads.
// A camera may announce a change as often as it likes; the reads it costs stay bounded and the reporting thread
// (the transport's event thread) never waits for one. The same marks drive the image transfers' catch-up, a work
// that any number of requests makes due once.
//
// Guarantees:
// - `mark` takes only a leaf lock and never waits for a read.
// - A run of marks of one setting costs at most one read under way and one after it: marks that come while a read
//   is under way make exactly one more read, which starts after the mark.
// - Reads run one at a time on the refresher's own thread, with no lock of the refresher held; within one pass the
//   marked settings are read in the order they were given.
// - `stop` (and the destructor) starts no read after it and returns once the read under way has ended; a read ends
//   within its own deadline. Marks after `stop` do nothing.
//
// Thread-safety: `mark` may be called from any thread, a read included; `stop` from any thread but the refresher's.
class SettingRefresher {
public:
    // One read per setting, identified by its index in `reads`, on a thread of that name.
    explicit SettingRefresher(std::vector<std::function<void()>> reads, const char* threadName = "setting refresher");
    ~SettingRefresher();
    SettingRefresher(const SettingRefresher&) = delete;
    SettingRefresher& operator=(const SettingRefresher&) = delete;

    void mark(std::size_t setting);
    void stop();
    // Returns once nothing is marked and no read runs (at once after `stop`); not from a read.
    void waitUntilIdle();

private:
    void _run();

    const std::vector<std::function<void()>> _reads;
    std::mutex _mutex; // guards the members below; a leaf lock, never held while a read runs
    std::condition_variable _marked;
    std::condition_variable _idle;
    std::vector<bool> _dirty;
    bool _running = false; // a pass of reads is under way
    bool _stopping = false;
    libkavro::OwnedThread _thread; // last: started once the rest exists
};
