/*
 * Wraps a descriptor with one-shot background reads and complete writes. Each arm queues the
 * caller's run loop and wakes a reader thread, which takes one loop at a time, reads once and
 * hands the bytes to that loop; the notification goes out there if the handle still lives. A pipe
 * polled beside the descriptor lets the destructor end a read that waits. Arming, reader and
 * destructor share state under `_mutex`, while writes use neither the lock nor the thread.
 */
#include "platform/FileHandle.h"

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace {

// The static's initialiser runs once per process, however many handles are built and on whatever
// threads.
void ignoreBrokenPipes() {
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

} // namespace

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithStandardInput() { return create(STDIN_FILENO, false); }

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithStandardOutput() { return create(STDOUT_FILENO, false); }

std::shared_ptr<NSFileHandle> NSFileHandle::create(int fd, bool closeOnDealloc) {
    return std::shared_ptr<NSFileHandle>(new NSFileHandle(fd, closeOnDealloc));
}

NSFileHandle::NSFileHandle(int fd, bool closeOnDealloc) : _fd(fd), _closeOnDealloc(closeOnDealloc) {
    ignoreBrokenPipes();
    if (::pipe2(_wakePipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "file handle wake-up pipe");
    }
}

NSFileHandle::~NSFileHandle() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    // The reader waits either for an arm, which this notify ends, or in poll(), which the byte in
    // the pipe ends; both are woken because the destructor cannot tell which it is.
    _armed.notify_all();
    const char wake = 1;
    (void)!::write(_wakePipe[1], &wake, 1);
    // Joined before any descriptor is closed, since the reader polls them; a handle that was never
    // armed has no thread.
    if (_reader.joinable()) {
        _reader.join();
    }
    ::close(_wakePipe[0]);
    ::close(_wakePipe[1]);
    if (_closeOnDealloc) {
        ::close(_fd);
    }
}

void NSFileHandle::readInBackgroundAndNotify() {
    // Taken here because on the reader thread currentRunLoop() would name another loop.
    NSRunLoop* loop = &NSRunLoop::currentRunLoop();
    {
        std::lock_guard lock(_mutex);
        _armedLoops.push_back(loop);
        if (!_reader.joinable()) {
            _reader = std::thread([this] { _readerLoop(); });
        }
    }
    _armed.notify_all();
}

void NSFileHandle::_readerLoop() {
    // A strong reference held by a waiting block would put off the destructor, so blocks carry a
    // weak one.
    std::weak_ptr<NSFileHandle> self = weak_from_this();
    for (;;) {
        NSRunLoop* loop = nullptr;
        {
            std::unique_lock lock(_mutex);
            _armed.wait(lock, [this] { return _stopping || !_armedLoops.empty(); });
            if (_stopping) {
                return;
            }
            loop = _armedLoops.front();
            _armedLoops.erase(_armedLoops.begin());
        }
        std::vector<std::byte> data;
        if (!_readOnce(data)) {
            return;
        }
        loop->performBlock([self, data = std::move(data)]() mutable {
            if (auto handle = self.lock()) {
                NSNotificationCenter::defaultCenter().postNotificationName(NSFileHandleReadCompletionNotification,
                                                                           handle.get(), std::move(data));
            }
        });
    }
}

bool NSFileHandle::_readOnce(std::vector<std::byte>& data) {
    for (;;) {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake-up wins over input that is ready at the same time.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        if (ready < 0) {
            data.clear(); // reported as the end of input
            return true;
        }
        data.resize(kReadChunk);
        const ssize_t got = ::read(_fd, data.data(), data.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            // Goes back to poll() rather than straight to read(), so the destructor can still
            // interrupt.
            continue;
        }
        // A failed read ends the input like its end does: the platform reports no bytes either way.
        data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return true;
    }
}

int NSFileHandle::writeData(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // After 4 of 10 bytes are written, the next turn offers the remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}
