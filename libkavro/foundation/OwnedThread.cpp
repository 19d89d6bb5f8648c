/*
 * Starts, counts and ends threads that have one owner. `_start` wraps the body in bookkeeping: it
 * marks library threads, counts running ones, and finally records the end in a `Life` shared with
 * the owner. `release` joins from outside; on the thread itself it detaches and registers the
 * thread in the `Detached` count, which an exit handler waits on for a bounded time. The flags in
 * `Life` and that count change under one mutex, so a thread's end and its detachment have a
 * definite order.
 */
#include "foundation/OwnedThread.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ThreadStarts.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace libkavro {

namespace {

thread_local bool libraryThread = false;
thread_local bool detachedHere = false;
std::atomic<bool> startsRefused{false};
std::atomic<uint64_t> starts{0};
std::atomic<uint64_t> running{0};
std::atomic<uint64_t> runningPeak{0};

// A failed exchange reloads `seen`, so the loop ends once another thread has stored a peak at
// least as high: with `now` 5, a stored 6 stops it.
void raisePeak(uint64_t now) noexcept {
    uint64_t seen = runningPeak.load(std::memory_order_relaxed);
    while (now > seen && !runningPeak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

// The threads that stopped themselves and still run, which an exit waits for.
struct Detached {
    LibraryMutex mutex;
    LibraryCondition ended;
    int running = 0;
};

// Never destroyed: threads still running at the very end of the process may reach it.
Detached& detached() {
    static auto* const all = new Detached;
    return *all;
}

void waitForDetachedAtExit() {
    auto& all = detached();
    std::unique_lock lock(all.mutex);
    // An exit called on a self-detached thread must not wait for itself, so that one is tolerated
    // in the count.
    const int self = detachedHere ? 1 : 0;
    all.ended.wait_for(lock, OwnedThread::ExitBound, [&] { return all.running <= self; });
}

} // namespace

struct OwnedThread::Life {
    bool detached = false; // under `Detached::mutex`, as `ended`
    bool ended = false;
};

bool OwnedThread::onLibraryThread() noexcept { return libraryThread; }

// `life` refers to the owner's member, which must be constructed before this writes it: `_life` is
// declared ahead of `_thread` for that.
std::thread OwnedThread::_start(bool library, std::unique_ptr<Body> body, std::shared_ptr<Life>& life) {
    starts.fetch_add(1, std::memory_order_relaxed);
    life = std::make_shared<Life>();
    return std::thread([library, body = std::move(body), life] {
        if (library) libraryThread = true;
        raisePeak(running.fetch_add(1, std::memory_order_relaxed) + 1);
        body->run();
        running.fetch_sub(1, std::memory_order_relaxed);
        auto& all = detached();
        std::lock_guard lock(all.mutex);
        life->ended = true;
        if (life->detached && --all.running == 0) all.ended.notify_all();
    });
}

void OwnedThread::_detachFromItself() noexcept {
    _thread.detach();
    detachedHere = true;
    if (!_life) return;
    auto& all = detached();
    std::lock_guard lock(all.mutex);
    // Once the thread's closing step has run, nothing lowers the count again, so counting it now
    // would hold an exit for the full bound.
    if (_life->ended || _life->detached) return;
    _life->detached = true;
    // Registered at the first such thread, so after the static objects made before it, which an exit destroys after
    // this wait.
    static const bool registered = (std::atexit(waitForDetachedAtExit), true);
    (void)registered;
    ++all.running;
}

void OwnedThread::refuseStarts(bool refuse) noexcept { startsRefused = refuse; }

uint64_t threadStartsSoFar() noexcept { return starts.load(std::memory_order_relaxed); }

uint64_t ownedThreadsRunning() noexcept { return running.load(std::memory_order_relaxed); }

uint64_t ownedThreadsPeak() noexcept { return runningPeak.load(std::memory_order_relaxed); }

void resetOwnedThreadsPeak() noexcept { runningPeak.store(ownedThreadsRunning(), std::memory_order_relaxed); }

void OwnedThread::_admitStart() {
    if (startsRefused) throw std::system_error(EAGAIN, std::generic_category(), "thread starts refused");
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // Must come first: `release` still needs the old name for its log lines, and assigning
        // over a joinable std::thread ends the process.
        release();
        _name = std::move(other._name);
        _life = std::move(other._life);
        _thread = std::move(other._thread);
    }
    return *this;
}

void OwnedThread::letRun() noexcept {
    if (!_thread.joinable()) return;
    try {
        _thread.detach();
    } catch (const std::system_error&) {
        // Nothing to give up: the thread is gone.
    }
}

void OwnedThread::release() noexcept {
    if (!_thread.joinable()) return;
    if (_thread.get_id() == std::this_thread::get_id()) {
        LogStream::info(DefaultLogTag) << _name << " stopped from itself: detached";
        _detachFromItself();
        return;
    }
    checkNoLibraryLockHeld("a join");
    try {
        _thread.join();
    } catch (const std::system_error& error) {
        LogStream::error(DefaultLogTag) << _name << ": join failed (" << error.what() << "), detached";
        // Destroying a std::thread that is still joinable would terminate the process.
        if (_thread.joinable()) _thread.detach();
    }
}

} // namespace libkavro
