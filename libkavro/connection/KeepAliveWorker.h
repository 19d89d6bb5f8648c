#pragma once

#include "connection/Dependencies.h"
#include "connection/PassPause.h"
#include "foundation/LibraryMutex.h"
#include "foundation/OwnedThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace libkavro {

class ConnectionServiceImpl;

// The keep-alive worker of one network connection: a thread that asks for a keep-alive at once and then at most
// every `interval` (never while one is queued), and reports a connection loss after `timeout` of silence unless an
// operation suspended the time-out. It reads the clock of the injected `Timing` and looks every `keepAlivePass`.
// While a transaction waits on the command channel, silence is judged on that channel alone (time since the camera
// last advanced the transaction: a whole packet of its own or a whole unit of its data; see CommandChannelWatch),
// and past the transaction's data-phase deadline it is lost as well: neither a byte trickle, nor a trickle of whole
// packets, nor events on the event channel hold it. With no transaction waiting, any traffic counts.
//
// Started from the handshake on, it judges the connect too: while the connection is CONNECTING or MEDIA_INDEXING it
// asks for nothing, and `timeout` of silence closes the command channel and ends the thread, so that the connect's
// transaction under way fails and the connect answers once with its failure. It judges a disconnect the same way
// while the state is DISCONNECTING: its closing transactions wait behind the one that holds the channel.
//
// Guarantees:
// - At most one thread per worker: `start` while one runs is logged and ignored, until `stop`.
// - The thread holds its connection only during a pass, so that dropping the last owner elsewhere ends it at its
//   next pass; it also ends at the first pass that finds the connection NOT_CONNECTED.
// - `stop` and `end` (and the destructor) join the thread from any other thread, cutting its pause between passes
//   short, so that a disconnect waits for no pass period. From the thread itself (its pass reported a loss, or
//   dropped the connection's last owner) they detach it; it then touches nothing but its own copies and leaves at
//   its next pass.
//
// Ownership: a member of the connection it serves, which outlives every pass the thread makes.
// Thread-safety: every operation may be called from any thread.
class KeepAliveWorker {
public:
    KeepAliveWorker() = default;
    ~KeepAliveWorker() { end(); }

    KeepAliveWorker(const KeepAliveWorker&) = delete;
    KeepAliveWorker& operator=(const KeepAliveWorker&) = delete;

    // Starts the thread for `connection`; false, with an error logged, when the worker runs already.
    bool start(std::weak_ptr<ConnectionServiceImpl> connection, Timing timing, std::chrono::milliseconds interval,
               std::chrono::milliseconds timeout);
    // Marks the worker not running and ends the thread; false, with an error logged, when it was not running.
    bool stop();
    // Ends the thread, if there is one; a later `start` still needs `stop` first.
    void end();

private:
    void _run(std::weak_ptr<ConnectionServiceImpl> connection, std::shared_ptr<PassPause> pause, Timing timing,
              std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

    std::atomic<bool> _running{false};
    LibraryMutex _mutex; // guards `_thread` and `_pause`; a leaf lock, never held while the thread is released
    OwnedThread _thread;
    std::shared_ptr<PassPause> _pause; // the running thread's pause between passes, which `end` cuts short
};

} // namespace libkavro
