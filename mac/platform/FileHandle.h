#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

class NSRunLoop;

// The notification a background read posts, with the handle as its object and the bytes read
// (std::vector<std::byte>) as its userInfo.
inline constexpr const char* NSFileHandleReadCompletionNotification = "NSFileHandleReadCompletionNotification";

// A file descriptor with the two uses the shell makes of it: background reads that notify, and
// whole writes.
//
// Guarantees:
// - Each readInBackgroundAndNotify() arms exactly one read of at most kReadChunk bytes, made on the
//   handle's reader thread. Its completion is posted to the run loop that was current on the arming
//   thread, and there, on that loop's thread, the read-completion notification is posted on the
//   default centre. End of input, and a read that fails, deliver empty data; nothing is read until
//   the next arm.
// - A completion still waiting in a run loop when the handle is destroyed is dropped.
// - writeData() writes every byte, continuing short writes; it reports the failure instead of
//   raising a signal (SIGPIPE is ignored once any handle exists).
//
// Thread-safety: arming and writing may come from any thread; the caller orders its writes. The
// handle is held by shared_ptr; the destructor stops and joins the reader thread even while a
// read waits for input. The descriptor is closed only when the handle owns it.
class NSFileHandle : public std::enable_shared_from_this<NSFileHandle> {
public:
    static constexpr std::size_t kReadChunk = 64 * 1024;

    static std::shared_ptr<NSFileHandle> fileHandleWithStandardInput();
    static std::shared_ptr<NSFileHandle> fileHandleWithStandardOutput();
    static std::shared_ptr<NSFileHandle> create(int fd, bool closeOnDealloc);

    ~NSFileHandle();
    NSFileHandle(const NSFileHandle&) = delete;
    NSFileHandle& operator=(const NSFileHandle&) = delete;

    int fileDescriptor() const { return _fd; }

    void readInBackgroundAndNotify();
    // 0 when every byte was written, else the errno value of the failed write (EPIPE when the
    // reader has gone).
    int writeData(std::span<const std::byte> bytes);

private:
    NSFileHandle(int fd, bool closeOnDealloc);

    void _readerLoop();
    // One read, waiting for input or for the destructor's wake-up; false when woken to stop.
    bool _readOnce(std::vector<std::byte>& data);

    const int _fd;
    const bool _closeOnDealloc;
    int _wakePipe[2] = {-1, -1}; // written by the destructor to end a read that waits

    std::mutex _mutex; // guards `_armedLoops` and `_stopping`; a leaf lock
    std::condition_variable _armed;
    std::vector<NSRunLoop*> _armedLoops; // one entry per armed read, in arming order
    bool _stopping = false;
    std::thread _reader; // started with the first arm
};
