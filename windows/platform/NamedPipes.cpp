#include "platform/NamedPipes.h"

#include "platform/Kernel.h"

#include "foundation/OwnedThread.h"
#include "foundation/Utf.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The byte a server instance answers a client it takes.
constexpr unsigned char kAccepted = 1;
// How long a client waits for that answer; a live server answers at once.
constexpr int kHandshakeSeconds = 10;

struct Outcome {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HANDLE failHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Where a pipe name lives: its socket, the lock file that holds the name, or the error that says why there is none.
struct PipePlace {
    fs::path socket;
    fs::path lock;
    DWORD error = ERROR_SUCCESS;
};

bool startsWithPipePrefix(std::u16string_view text) {
    constexpr std::u16string_view prefix = u"\\\\.\\pipe\\";
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? static_cast<char16_t>(text[i] - u'A' + u'a') : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

PipePlace placeOf(LPCWSTR name) {
    PipePlace place;
    if (name == nullptr || !startsWithPipePrefix(name)) {
        place.error = ERROR_INVALID_NAME;
        return place;
    }
    std::string leaf;
    try {
        leaf = libkavro::toUtf8(std::u16string_view(name).substr(9));
    } catch (const std::range_error&) {
        place.error = ERROR_INVALID_NAME;
        return place;
    }
    if (leaf.empty() || leaf.front() == '.' || leaf.find_first_of("/\\") != std::string::npos) {
        place.error = ERROR_INVALID_NAME;
        return place;
    }
    const char* folder = std::getenv(PipeFolderVariable);
    if (folder == nullptr || *folder == '\0') {
        // The platform's error code cannot name what is missing; the stand-in says it once, where a person looks.
        static std::once_flag told;
        std::call_once(told, [] {
            std::fprintf(stderr, "NamedPipes: %s is not set: named pipes have no folder to live in\n",
                         PipeFolderVariable);
        });
        place.error = ERROR_PATH_NOT_FOUND;
        return place;
    }
    place.socket = fs::path(folder) / leaf;
    place.lock = fs::path(folder) / ("." + leaf + ".lock");
    // Room for the staging name the listener is bound under.
    if (place.socket.string().size() + 4 >= sizeof(sockaddr_un::sun_path)) {
        place.error = ERROR_FILENAME_EXCED_RANGE;
    }
    return place;
}

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path - 1));
    return address;
}

enum class Transfer {
    Done,
    Ended,
    Failed
};

// Receives exactly `count` bytes.
Transfer receiveAll(int fd, std::byte* into, std::size_t count) {
    std::size_t received = 0;
    while (received < count) {
        const ssize_t n = ::recv(fd, into + received, count - received, 0);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Transfer::Ended;
        } else if (errno != EINTR) {
            return Transfer::Failed;
        }
    }
    return Transfer::Done;
}

enum class Sent {
    All,
    Partly, // only with `flags` holding MSG_DONTWAIT: the socket's buffer is full
    Failed
};

// Sends one record, the length and then the message, from byte `sent` of the record on; continues short writes
// (returns when it would block, with MSG_DONTWAIT), and advances `sent`.
Sent sendRecord(int fd, const std::byte* message, DWORD size, std::size_t& sent, int flags) {
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    const std::size_t total = 4 + static_cast<std::size_t>(size);
    while (sent < total) {
        iovec parts[2];
        int count = 0;
        if (sent < 4) {
            parts[count++] = {const_cast<unsigned char*>(header + sent), 4 - sent};
            parts[count++] = {const_cast<std::byte*>(message), size};
        } else {
            parts[count++] = {const_cast<std::byte*>(message + (sent - 4)), total - sent};
        }
        msghdr request{};
        request.msg_iov = parts;
        request.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &request, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sent::Partly
                                                                                            : Sent::Failed;
        }
        sent += static_cast<std::size_t>(n);
    }
    return Sent::All;
}

// How many bytes wait to be read on `fd`.
std::size_t waitingBytes(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// One end of a pipe: a server instance (its listener, the name it holds, and the client it took) or a client.
//
// Threads: one reader and one writer per direction the end serves, each running that direction's operations in
// order with blocking socket calls, plus, for a server, one acceptor. All of them are joined by close(). Lock order:
// `_mutex`, then the handle table's and the kernel's locks (an operation completes under `_mutex`).
class PipeEnd final : public winplatform::KernelObject {
public:
    enum class State {
        Listening,
        Connected,
        Disconnected,
        Closed
    };

    PipeEnd(bool server, bool reads, bool writes) : _server(server), _reads(reads), _writes(writes) {}
    ~PipeEnd() override { close(); }

    // A server instance holding the name at `place`; an error when the name is held or cannot be served.
    static DWORD makeServer(const PipePlace& place, bool firstInstance, bool reads, bool writes,
                            std::shared_ptr<PipeEnd>& made) {
        auto end = std::make_shared<PipeEnd>(true, reads, writes);
        if (const DWORD error = end->_holdName(place, firstInstance); error != ERROR_SUCCESS) {
            return error;
        }
        if (const DWORD error = end->_listen(); error != ERROR_SUCCESS) {
            return error;
        }
        end->_state = State::Listening;
        end->_acceptor = libkavro::OwnedThread("pipe acceptor", [raw = end.get()] { raw->_acceptClients(); });
        end->_startWorkers();
        made = std::move(end);
        return ERROR_SUCCESS;
    }

    // A client end over a connected socket.
    static std::shared_ptr<PipeEnd> makeClient(int fd, bool reads, bool writes) {
        auto end = std::make_shared<PipeEnd>(false, reads, writes);
        end->_fd = fd;
        end->_state = State::Connected;
        end->_startWorkers();
        return end;
    }

    BOOL connect(OVERLAPPED* overlapped) {
        std::unique_lock lock(_mutex);
        if (!_server) {
            return fail(ERROR_INVALID_FUNCTION);
        }
        if (_state == State::Connected) {
            return fail(ERROR_PIPE_CONNECTED);
        }
        if (_state == State::Closed) {
            return fail(ERROR_OPERATION_ABORTED);
        }
        if (_pendingConnect != nullptr || _waitingConnect) {
            return fail(ERROR_PIPE_LISTENING);
        }
        _state = State::Listening;
        if (overlapped != nullptr) {
            winplatform::startOverlapped(overlapped);
            _pendingConnect = overlapped;
            return fail(ERROR_IO_PENDING);
        }
        auto result = std::make_shared<SyncResult>();
        _waitingConnect = result;
        _changed.wait(lock, [&] { return result->done; });
        return _finish(*result, nullptr);
    }

    BOOL disconnect() {
        std::unique_lock lock(_mutex);
        if (!_server) {
            return fail(ERROR_INVALID_FUNCTION);
        }
        _endConnect(ERROR_PIPE_NOT_CONNECTED);
        if (_state == State::Connected) {
            _dropClient(lock, ERROR_PIPE_NOT_CONNECTED);
        }
        if (_state != State::Closed) {
            _state = State::Disconnected;
        }
        return TRUE;
    }

    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        return _start(true, Op{overlapped, nullptr, static_cast<std::byte*>(buffer), nullptr, size}, done);
    }

    BOOL write(const void* bytes, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        return _start(false, Op{overlapped, nullptr, nullptr, static_cast<const std::byte*>(bytes), size}, done);
    }

    BOOL peek(DWORD* waiting) {
        std::lock_guard lock(_mutex);
        if (const DWORD error = _notConnected(); error != ERROR_SUCCESS) {
            return fail(error);
        }
        std::byte probe;
        const ssize_t n = ::recv(_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return fail(ERROR_BROKEN_PIPE);
        }
        int count = 0;
        if (::ioctl(_fd, FIONREAD, &count) != 0) {
            count = 0;
        }
        *waiting = static_cast<DWORD>(count);
        return TRUE;
    }

    BOOL flush() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _writeQueue.empty() && !_writeBusy; });
        if (const DWORD error = _notConnected(); error != ERROR_SUCCESS) {
            return fail(error);
        }
        return TRUE;
    }

    void close() override {
        {
            std::unique_lock lock(_mutex);
            if (_state == State::Closed) {
                return;
            }
            _endConnect(ERROR_OPERATION_ABORTED);
            _state = State::Closed;
            if (_listener >= 0) {
                ::shutdown(_listener, SHUT_RDWR);
            }
            if (_fd >= 0) {
                ::shutdown(_fd, SHUT_RDWR);
            }
            _changed.notify_all();
        }
        for (libkavro::OwnedThread* thread : {&_acceptor, &_reader, &_writer}) {
            thread->release();
        }
        std::lock_guard lock(_mutex);
        for (int* fd : {&_fd, &_listener}) {
            if (*fd >= 0) {
                ::close(std::exchange(*fd, -1));
            }
        }
        if (_lockFd >= 0) {
            // Still holding the name: nobody else can be using these paths.
            ::unlink(_socketPath.c_str());
            ::unlink(_lockPath.c_str());
            ::close(std::exchange(_lockFd, -1));
        }
    }

private:
    struct SyncResult {
        bool done = false;
        Outcome outcome;
    };
    // One read or write: either overlapped or waited for (`sync`).
    struct Op {
        OVERLAPPED* overlapped = nullptr;
        std::shared_ptr<SyncResult> sync;
        std::byte* into = nullptr;
        const std::byte* from = nullptr;
        DWORD size = 0;
        std::size_t sent = 0; // bytes of the record a write sent before it was queued
    };

    // Holds the pipe's name for this instance: an exclusive lock on its lock file, checked to be the file that still
    // bears the name (a closing holder unlinks it).
    DWORD _holdName(const PipePlace& place, bool firstInstance) {
        for (;;) {
            const int fd = ::open(place.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd, &held) == 0 && ::stat(place.lock.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                _lockFd = fd;
                _lockPath = place.lock;
                _socketPath = place.socket;
                return ERROR_SUCCESS;
            }
            ::close(fd);
        }
    }

    // Listens at the socket path: bound under a staging name and renamed, so a client never finds a socket that
    // refuses it. A socket left by an ended holder is replaced.
    DWORD _listen() {
        const fs::path staging = _socketPath.string() + ".new";
        const sockaddr_un address = addressOf(staging);
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_listener < 0) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        ::unlink(staging.c_str());
        if (::bind(_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0 || ::rename(staging.c_str(), _socketPath.c_str()) != 0) {
            const int error = errno;
            ::unlink(staging.c_str());
            return error == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
        }
        return ERROR_SUCCESS;
    }

    void _startWorkers() {
        if (_reads) {
            _reader = libkavro::OwnedThread("pipe reader", [this] { _serve(true); });
        }
        if (_writes) {
            _writer = libkavro::OwnedThread("pipe writer", [this] { _serve(false); });
        }
    }

    // Takes the first client that comes while listening; refuses every other by closing its connection unanswered.
    void _acceptClients() {
        for (;;) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int error = errno;
            std::lock_guard lock(_mutex);
            if (_state == State::Closed) {
                if (client >= 0) {
                    ::close(client);
                }
                return;
            }
            if (client < 0) {
                if (error == EINTR || error == ECONNABORTED) {
                    continue;
                }
                return; // the listener is unusable: no further client is taken
            }
            const auto accepted = static_cast<std::byte>(kAccepted);
            if (_state != State::Listening || ::send(client, &accepted, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                ::close(client);
                continue;
            }
            _fd = client;
            _state = State::Connected;
            _messageLeft = 0;
            if (_pendingConnect != nullptr) {
                winplatform::completeOverlapped(std::exchange(_pendingConnect, nullptr), ERROR_SUCCESS, 0);
            }
            if (_waitingConnect) {
                std::exchange(_waitingConnect, nullptr)->done = true;
            }
            _changed.notify_all();
        }
    }

    // Ends a pending ConnectNamedPipe with `error`; `_mutex` held.
    void _endConnect(DWORD error) {
        if (_pendingConnect != nullptr) {
            winplatform::completeOverlapped(std::exchange(_pendingConnect, nullptr), error, 0);
        }
        if (_waitingConnect) {
            auto result = std::exchange(_waitingConnect, nullptr);
            result->outcome.error = error;
            result->done = true;
            _changed.notify_all();
        }
    }

    // Cuts the connection to the client: operations under way end (with `error`), queued ones too; `_mutex` held
    // through `lock`.
    void _dropClient(std::unique_lock<std::mutex>& lock, DWORD error) {
        _aborting = true;
        ::shutdown(_fd, SHUT_RDWR);
        _changed.notify_all();
        _changed.wait(lock, [this] { return !_readBusy && !_writeBusy; });
        for (auto* queue : {&_readQueue, &_writeQueue}) {
            for (Op& op : *queue) {
                _complete(op, {error, 0});
            }
            queue->clear();
        }
        ::close(std::exchange(_fd, -1));
        _messageLeft = 0;
        _aborting = false;
        _changed.notify_all();
    }

    // The error of an operation on an end that has no connection; ERROR_SUCCESS when connected. `_mutex` held.
    DWORD _notConnected() const {
        switch (_state) {
        case State::Connected: return ERROR_SUCCESS;
        case State::Listening: return ERROR_PIPE_LISTENING;
        case State::Disconnected: return ERROR_PIPE_NOT_CONNECTED;
        case State::Closed: break;
        }
        return ERROR_OPERATION_ABORTED;
    }

    BOOL _start(bool reading, Op op, DWORD* done) {
        if (done != nullptr) {
            *done = 0;
        }
        std::unique_lock lock(_mutex);
        if (reading ? !_reads : !_writes) {
            return fail(ERROR_ACCESS_DENIED);
        }
        if (const DWORD error = _notConnected(); error != ERROR_SUCCESS) {
            return fail(error);
        }
        auto& queue = reading ? _readQueue : _writeQueue;
        if (op.overlapped != nullptr) {
            winplatform::startOverlapped(op.overlapped);
        }
        // As the platform does, what can be done at once completes at once: a read whose bytes are all there, a
        // write that fits the socket's buffer. Only when nothing of that direction is queued, so the order holds.
        if (queue.empty() && !(reading ? _readBusy : _writeBusy) && !_aborting) {
            if (const auto outcome = reading ? _receiveNow(op) : _sendNow(op)) {
                if (done != nullptr) {
                    *done = outcome->bytes;
                }
                if (op.overlapped != nullptr) {
                    winplatform::completeOverlapped(op.overlapped, outcome->error, outcome->bytes);
                }
                return outcome->error == ERROR_SUCCESS ? TRUE : fail(outcome->error);
            }
        }
        if (op.overlapped != nullptr) {
            queue.push_back(op);
            _changed.notify_all();
            return fail(ERROR_IO_PENDING);
        }
        auto result = std::make_shared<SyncResult>();
        op.sync = result;
        queue.push_back(op);
        _changed.notify_all();
        _changed.wait(lock, [&] { return result->done; });
        return _finish(*result, done);
    }

    static BOOL _finish(const SyncResult& result, DWORD* done) {
        if (done != nullptr) {
            *done = result.outcome.bytes;
        }
        if (result.outcome.error != ERROR_SUCCESS) {
            return fail(result.outcome.error);
        }
        return TRUE;
    }

    // `_mutex` held.
    void _complete(Op& op, Outcome outcome) {
        if (op.sync) {
            op.sync->outcome = outcome;
            op.sync->done = true;
        } else {
            winplatform::completeOverlapped(op.overlapped, outcome.error, outcome.bytes);
        }
    }

    // A worker: runs one direction's operations in order until the end is closed.
    void _serve(bool reading) {
        auto& queue = reading ? _readQueue : _writeQueue;
        bool& busy = reading ? _readBusy : _writeBusy;
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _state == State::Closed || (!queue.empty() && !_aborting); });
            if (_state == State::Closed) {
                for (Op& op : queue) {
                    _complete(op, {ERROR_OPERATION_ABORTED, 0});
                }
                queue.clear();
                _changed.notify_all();
                return;
            }
            Op op = queue.front();
            const int fd = _fd;
            busy = true;
            lock.unlock();
            Outcome outcome = reading ? _receiveMessage(fd, op) : _sendMessage(fd, op);
            lock.lock();
            busy = false;
            queue.pop_front();
            if (outcome.error != ERROR_SUCCESS && outcome.error != ERROR_MORE_DATA &&
                (_aborting || _state == State::Closed)) {
                outcome = {_state == State::Closed ? ERROR_OPERATION_ABORTED : ERROR_PIPE_NOT_CONNECTED, 0};
            }
            _complete(op, outcome);
            _changed.notify_all();
        }
    }

    // The reader's side of one ReadFile: the rest of the current message, or the next one, up to the buffer's size.
    Outcome _receiveMessage(int fd, const Op& op) {
        if (_messageLeft == 0) {
            std::byte header[4];
            if (receiveAll(fd, header, 4) != Transfer::Done) {
                return {ERROR_BROKEN_PIPE, 0};
            }
            _messageLeft = std::to_integer<DWORD>(header[0]) | std::to_integer<DWORD>(header[1]) << 8 |
                           std::to_integer<DWORD>(header[2]) << 16 | std::to_integer<DWORD>(header[3]) << 24;
        }
        const DWORD take = std::min(op.size, _messageLeft);
        if (receiveAll(fd, op.into, take) != Transfer::Done) {
            _messageLeft = 0;
            return {ERROR_BROKEN_PIPE, 0};
        }
        _messageLeft -= take;
        return {_messageLeft > 0 ? ERROR_MORE_DATA : ERROR_SUCCESS, take};
    }

    Outcome _sendMessage(int fd, const Op& op) {
        std::size_t sent = op.sent;
        return sendRecord(fd, op.from, op.size, sent, 0) == Sent::All ? Outcome{ERROR_SUCCESS, op.size}
                                                                      : Outcome{ERROR_BROKEN_PIPE, 0};
    }

    // A read done at once when its bytes are all waiting; none otherwise (the reader does it). `_mutex` held, the
    // reader idle.
    std::optional<Outcome> _receiveNow(const Op& op) {
        DWORD left = _messageLeft;
        std::size_t needed = 0;
        if (left == 0) {
            unsigned char header[4];
            if (::recv(_fd, header, 4, MSG_PEEK | MSG_DONTWAIT) != 4) {
                return std::nullopt;
            }
            left = static_cast<DWORD>(header[0] | header[1] << 8 | header[2] << 16) | static_cast<DWORD>(header[3])
                                                                                          << 24;
            needed = 4;
        }
        const DWORD take = std::min(op.size, left);
        if (waitingBytes(_fd) < needed + take) {
            return std::nullopt;
        }
        return _receiveMessage(_fd, op);
    }

    // A write done at once, or begun: a record that fits the socket's buffer is sent whole; of one that does not, what
    // fits is sent and the writer sends the rest. `_mutex` held, the writer idle.
    std::optional<Outcome> _sendNow(Op& op) {
        switch (sendRecord(_fd, op.from, op.size, op.sent, MSG_DONTWAIT)) {
        case Sent::All: return Outcome{ERROR_SUCCESS, op.size};
        case Sent::Failed: return Outcome{ERROR_BROKEN_PIPE, 0};
        case Sent::Partly: break;
        }
        return std::nullopt;
    }

    const bool _server;
    const bool _reads;
    const bool _writes;

    // Set while the name is held (servers only), then by close().
    int _lockFd = -1;
    fs::path _lockPath;
    fs::path _socketPath;
    int _listener = -1;

    std::mutex _mutex; // guards every member below; taken before the handle table's and the kernel's locks
    std::condition_variable _changed;
    State _state = State::Connected;
    int _fd = -1;           // the connection; used unlocked by a worker while it is busy
    bool _aborting = false; // a disconnect is cutting the connection; workers take nothing new
    OVERLAPPED* _pendingConnect = nullptr;
    std::shared_ptr<SyncResult> _waitingConnect;
    std::deque<Op> _readQueue;
    std::deque<Op> _writeQueue;
    bool _readBusy = false;
    bool _writeBusy = false;
    DWORD _messageLeft = 0; // bytes of the message a read began and did not finish; the reader's while it is busy

    libkavro::OwnedThread _acceptor;
    libkavro::OwnedThread _reader;
    libkavro::OwnedThread _writer;
};

std::shared_ptr<PipeEnd> pipeOf(HANDLE handle) { return winplatform::objectAs<PipeEnd>(handle); }

} // namespace

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES) {
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    if (access == 0 || maxInstances < 1 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    if ((pipeMode & PIPE_TYPE_MESSAGE) == 0 || (pipeMode & PIPE_READMODE_MESSAGE) == 0 || (pipeMode & PIPE_NOWAIT)) {
        return failHandle(ERROR_NOT_SUPPORTED);
    }
    const PipePlace place = placeOf(name);
    if (place.error != ERROR_SUCCESS) {
        return failHandle(place.error);
    }
    std::shared_ptr<PipeEnd> end;
    if (const DWORD error =
            PipeEnd::makeServer(place, (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0,
                                (access & PIPE_ACCESS_INBOUND) != 0, (access & PIPE_ACCESS_OUTBOUND) != 0, end);
        error != ERROR_SUCCESS) {
        return failHandle(error);
    }
    return winplatform::addHandle(std::move(end));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    const auto end = pipeOf(pipe);
    return end ? end->connect(overlapped) : fail(ERROR_INVALID_HANDLE);
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    const auto end = pipeOf(pipe);
    return end ? end->disconnect() : fail(ERROR_INVALID_HANDLE);
}

HANDLE CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD,
                   HANDLE) {
    if (creationDisposition != OPEN_EXISTING) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    if (name == nullptr || !startsWithPipePrefix(name)) {
        return failHandle(ERROR_NOT_SUPPORTED);
    }
    const PipePlace place = placeOf(name);
    if (place.error != ERROR_SUCCESS) {
        return failHandle(place.error);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    const sockaddr_un address = addressOf(place.socket);
    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        ::close(fd);
        return failHandle(ERROR_FILE_NOT_FOUND);
    }
    timeval limit{kHandshakeSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char answer = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || answer != kAccepted) {
        ::close(fd);
        return failHandle(ERROR_PIPE_BUSY);
    }
    limit = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return winplatform::addHandle(
        PipeEnd::makeClient(fd, (desiredAccess & GENERIC_READ) != 0, (desiredAccess & GENERIC_WRITE) != 0));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    const auto end = pipeOf(file);
    return end ? end->read(buffer, bytesToRead, bytesRead, overlapped) : fail(ERROR_INVALID_HANDLE);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    const auto end = pipeOf(file);
    return end ? end->write(buffer, bytesToWrite, bytesWritten, overlapped) : fail(ERROR_INVALID_HANDLE);
}

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto& k = winplatform::kernel();
    std::unique_lock lock(k.lock);
    if (overlapped->Internal == winplatform::kPending) {
        if (!wait) {
            return fail(ERROR_IO_INCOMPLETE);
        }
        k.changed.wait(lock, [&] { return overlapped->Internal != winplatform::kPending; });
    }
    if (bytesTransferred != nullptr) {
        *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    if (overlapped->Internal != ERROR_SUCCESS) {
        return fail(static_cast<DWORD>(overlapped->Internal));
    }
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID, DWORD, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage) {
    const auto end = pipeOf(pipe);
    if (!end) {
        return fail(ERROR_INVALID_HANDLE);
    }
    DWORD waiting = 0;
    if (!end->peek(&waiting)) {
        return FALSE;
    }
    for (LPDWORD zero : {bytesRead, bytesLeftThisMessage}) {
        if (zero != nullptr) {
            *zero = 0;
        }
    }
    if (totalBytesAvail != nullptr) {
        *totalBytesAvail = waiting;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    const auto end = pipeOf(file);
    return end ? end->flush() : fail(ERROR_INVALID_HANDLE);
}
