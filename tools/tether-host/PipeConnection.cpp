/*
 * Connects to the program's two pipe sockets on a thread of its own and then reads the output pipe
 * there until it ends. start launches that thread; _run opens both pipes through _open, announces
 * under the mutex that the opening is over, and passes on what it reads. send and closeInput wait
 * for that announcement on the driving thread. stop and programEnded set a flag first and then
 * write the eventfd, so a thread woken from its poll finds the flag set.
 */
#include "PipeConnection.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tether_host {
namespace {

constexpr unsigned char kAccepted = 1;

// Sends all of `bytes`, continuing short writes; false when the program no longer reads.
bool sendAll(int fd, const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(fd, data + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// The watch is in place before the first attempt to connect, so a pipe that appears between an
// attempt and the poll leaves an event queued. IN_MOVED_TO is what reports a rename into the
// folder.
PipeConnection::PipeConnection(Options options)
    : _options(std::move(options)),
      _wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      _folderFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (_folderFd >= 0) {
        ::inotify_add_watch(_folderFd, _options.folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
}

// The descriptors are closed after stop has joined the thread, which polls them.
PipeConnection::~PipeConnection() {
    stop();
    for (int fd : {_wakeFd, _folderFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void PipeConnection::start(std::function<void(const char*, std::size_t)> onOutput,
                           std::function<void(const std::string&)> onEnd) {
    _thread = std::thread([this, onOutput = std::move(onOutput), onEnd = std::move(onEnd)] { _run(onOutput, onEnd); });
}

// Nothing reads the eventfd, so one write leaves it readable for good and later polls on it return
// at once. A wake sent before the thread reaches its poll is therefore not lost.
void PipeConnection::_wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(_wakeFd, &one, sizeof one);
}

void PipeConnection::programEnded() {
    _programEnded = true;
    _wake();
}

void PipeConnection::stop() {
    _stopping = true;
    _wake();
    {
        // The sockets are only shut down here, which ends a recv on the output pipe. Closing them
        // before the join could let their numbers be reused while the thread still reads.
        std::lock_guard lock(_mutex);
        for (int fd : {_input, _output}) {
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    std::lock_guard lock(_mutex);
    for (int* fd : {&_input, &_output}) {
        if (*fd >= 0) {
            ::close(std::exchange(*fd, -1));
        }
    }
    _openingOver = true;
    _opened.notify_all();
}

bool PipeConnection::send(const void* message, std::size_t size) {
    if (!_thread.joinable()) {
        return false; // never started
    }
    std::unique_lock lock(_mutex);
    _opened.wait(lock, [this] { return _openingOver; });
    if (_input < 0 || size > UINT32_MAX) {
        return false;
    }
    // Length in little-endian order whatever the machine's own: 300 is 0x12c and goes out as 2c 01
    // 00 00.
    const auto length = static_cast<std::uint32_t>(size);
    const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 24)};
    return sendAll(_input, header, 4) && sendAll(_input, message, size);
}

void PipeConnection::closeInput() {
    if (!_thread.joinable()) {
        return; // never started
    }
    std::unique_lock lock(_mutex);
    _opened.wait(lock, [this] { return _openingOver; });
    if (_input >= 0) {
        ::close(std::exchange(_input, -1));
    }
}

int PipeConnection::_open(const std::string& name, std::string& fault) {
    const std::string path = (_options.folder / name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the terminating zero as well, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof address.sun_path) {
        fault = "the pipe path " + path + " is too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
    for (;;) {
        if (_stopping) {
            fault = "stopped before the pipe " + name + " was opened";
            return -1;
        }
        // Looked at before the attempt: a program that ends after it has made the pipe is still met.
        const bool ended = _programEnded;
        // Each attempt gets a new socket, as one whose connect failed is not portably usable
        // again.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fault = std::string("socket: ") + std::strerror(errno);
            return -1;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            unsigned char answer = 0;
            ssize_t n;
            // A successful connect only means the program listens; it takes the client by sending
            // the byte. A connection closed unanswered gives n == 0 and counts as refused.
            do {
                n = ::recv(fd, &answer, 1, 0);
            } while (n < 0 && errno == EINTR);
            if (n == 1 && answer == kAccepted) {
                return fd;
            }
            ::close(fd);
            fault = "the pipe " + name + " refused the host";
            return -1;
        }
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        // These two mean the pipe is not ready: no socket file yet, or a file nobody listens on.
        // Other errors will not pass by waiting.
        if (error != ENOENT && error != ECONNREFUSED) {
            fault = "cannot open the pipe " + name + ": " + std::strerror(error);
            return -1;
        }
        if (ended) {
            fault = "the program ended before it made the pipe " + name;
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _folderFd < 0) {
            fault = "the pipe " + name + " did not appear";
            return -1;
        }
        // Wait for the folder to change (the pipe appears by a rename) or to be woken.
        pollfd waits[] = {{_folderFd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
        ::poll(waits, 2, static_cast<int>(left.count()));
        std::array<char, 4096> drained;
        // Empties the event queue, else the descriptor would stay readable and the next poll
        // return at once, making the loop spin. It is non-blocking, so the read fails when nothing
        // is left.
        while (::read(_folderFd, drained.data(), drained.size()) > 0) {
        }
    }
}

// The body of the thread. It reaches onEnd at the end of each path, also when the opening failed
// and nothing was read.
void PipeConnection::_run(const std::function<void(const char*, std::size_t)>& onOutput,
                          const std::function<void(const std::string&)>& onEnd) {
    if (_options.delay.count() > 0) {
        pollfd wake{_wakeFd, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(_options.delay.count()));
    }
    std::string fault;
    // Each name goes with the member that takes its socket, so the order can change without mixing
    // up the two pipes.
    const std::pair<const char*, int*> order[] = {
        _options.outputFirst ? std::pair{kOutputPipe, &_output} : std::pair{kInputPipe, &_input},
        _options.outputFirst ? std::pair{kInputPipe, &_input} : std::pair{kOutputPipe, &_output}};
    for (const auto& [name, slot] : order) {
        const int fd = _open(name, fault);
        if (fd < 0) {
            break;
        }
        std::lock_guard lock(_mutex);
        // Checked under the mutex that stop takes after it sets the flag: either stop finds the
        // socket in its slot and shuts it down, or this thread sees the flag and closes it.
        if (_stopping) {
            ::close(fd);
            fault = "stopped";
            break;
        }
        *slot = fd;
    }
    int output;
    {
        std::lock_guard lock(_mutex);
        _openingOver = true;
        // A fault on either pipe means no reading, even if the output pipe was opened; a socket
        // already in its slot stays there until closeInput or stop closes it.
        output = fault.empty() ? _output : -1;
    }
    _opened.notify_all();
    if (output >= 0) {
        std::vector<char> piece(65536);
        for (;;) {
            const ssize_t n = ::recv(output, piece.data(), piece.size(), 0);
            if (n > 0) {
                onOutput(piece.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    onEnd(fault);
}

} // namespace tether_host
