#include "foundation/OwnedThread.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ThreadStarts.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace libkavro {

namespace {

thread_local bool libraryThread = false;
std::atomic<bool> startsRefused{false};
std::atomic<uint64_t> starts{0};

} // namespace

bool OwnedThread::onLibraryThread() noexcept { return libraryThread; }

std::thread OwnedThread::_start(bool library, std::unique_ptr<Body> body) {
    starts.fetch_add(1, std::memory_order_relaxed);
    return std::thread([library, body = std::move(body)] {
        if (library) libraryThread = true;
        body->run();
    });
}

void OwnedThread::refuseStarts(bool refuse) noexcept { startsRefused = refuse; }

uint64_t threadStartsSoFar() noexcept { return starts.load(std::memory_order_relaxed); }

void OwnedThread::_admitStart() {
    if (startsRefused) throw std::system_error(EAGAIN, std::generic_category(), "thread starts refused");
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        release();
        _name = std::move(other._name);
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
        _thread.detach();
        return;
    }
    checkNoLibraryLockHeld("a join");
    try {
        _thread.join();
    } catch (const std::system_error& error) {
        LogStream::error(DefaultLogTag) << _name << ": join failed (" << error.what() << "), detached";
        if (_thread.joinable()) _thread.detach();
    }
}

} // namespace libkavro
