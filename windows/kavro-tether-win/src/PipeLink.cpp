/*
 * Carries requests from a host to the core and the core's messages back, over two named pipes. The
 * pipe thread creates the pipes, waits for the host on both, then alternates between writing
 * queued messages and reading frames. A frame that parses goes into a bounded queue, which the
 * request thread empties by calling the core under the service mutex. A shutdown request stays on
 * the pipe thread, which waits for the queue, shuts the core down on a third thread, answers and
 * closes the pipes. The request queue's state is shared under one lock and one condition variable.
 */
#include "PipeLink.h"

#include "HostRequests.h"
#include "LibkavroGlue.h"

#include "platform/Com.h"
#include "platform/NamedPipes.h"
#include "platform/ProcessEnd.h"
#include "platform/Synch.h"

#include "foundation/Utf.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// Requests the core knows that this link does not pass to it, as the platform's program does not (the core does
// nothing for them either).
constexpr std::string_view kNotPassedToTheCore[] = {"getDeviceInfo"};

bool passedToTheCore(std::string_view name) {
    for (std::string_view skipped : kNotPassedToTheCore) {
        if (skipped == name) {
            return false;
        }
    }
    return true;
}

// Message mode keeps each write a unit of its own, which lets _serve treat one completed read as
// one frame without a length prefix.
HANDLE createPipe(LPCWSTR name, DWORD direction) {
    // One instance, and the first: no other process may hold the name, nor a second instance of it.
    return CreateNamedPipeW(name, direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, PipeLink::kMaxMessage,
                            PipeLink::kMaxMessage, NMPWAIT_USE_DEFAULT_WAIT, nullptr);
}

} // namespace

// Both pipes, their events and the overlapped structures of their operations; the pipe thread's alone.
struct PipeLink::Pipes {
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE inputEvent = nullptr;
    HANDLE outputEvent = nullptr;
    // The system writes into this structure and the read buffer while an operation is pending, so
    // Pipes must stay in place until then; _pipeThreadProc keeps it as a local for the whole link.
    OVERLAPPED inputOverlapped{};
    OVERLAPPED outputOverlapped{};
    std::vector<std::byte> buffer; // the read buffer, while both pipes are connected

    // The two loops test different values because a failed CreateNamedPipeW gives
    // INVALID_HANDLE_VALUE while a failed CreateEventW gives null. Pipes that _endLink closed
    // already hold the invalid value and are skipped.
    ~Pipes() {
        for (HANDLE handle : {input, output}) {
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
        for (HANDLE handle : {inputEvent, outputEvent}) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
    }
};

PipeLink::PipeLink(OutgoingQueue& outgoing, TetherCore* core, HANDLE serviceMutex, PostToMainWindow postToMainWindow)
    : _outgoing(outgoing), _core(core), _serviceMutex(serviceMutex), _postToMainWindow(std::move(postToMainWindow)) {}

PipeLink::~PipeLink() {
    // The pipe thread goes first because it feeds the request queue and may be waiting for it to
    // drain. Only then is the request thread told to stop.
    _pipeThread.release();
    {
        std::lock_guard lock(_requestMutex);
        _stopRequests = true;
    }
    _requestsChanged.notify_all();
    _requestThread.release();
}

bool PipeLink::startPipeThread() {
    if (!_outgoing.createSemaphore()) {
        return false;
    }
    try {
        // The request thread starts before the pipe thread, so whatever the pipe thread queues has
        // a consumer. If the second start throws, the first thread keeps waiting until the
        // destructor sets _stopRequests.
        _requestThread = libkavro::OwnedThread(libkavro::OwnedThread::application, "request thread",
                                               [this] { _requestThreadProc(); });
        _pipeThread =
            libkavro::OwnedThread(libkavro::OwnedThread::application, "pipe thread", [this] { _pipeThreadProc(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PipeLink::_requestThreadProc() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(_requestMutex);
    while (true) {
        _requestsChanged.wait(lock, [this] { return _stopRequests || !_requests.empty(); });
        // Stopping wins over waiting work: requests still in the queue are not run.
        if (_stopRequests) {
            break;
        }
        QueuedRequest request = std::move(_requests.front());
        _requests.pop_front();
        // Set under the same lock as the pop, so _awaitQueuedRequests can't see an empty queue and
        // take the request just removed for finished.
        _requestRunning = true;
        // Unlocked while the request runs, so the pipe thread can go on queueing however long the
        // camera takes.
        lock.unlock();
        dispatchMessage(request.message.id, *request.message.name, *request.message.payload);
        const std::size_t bytes = request.bytes;
        // Frees the message before its bytes are given back below. Until then a running request
        // still counts towards kMaxQueuedBytes, though no longer towards kMaxQueuedRequests.
        request = {};
        lock.lock();
        _queuedBytes -= bytes;
        _requestRunning = false;
        // Wakes _awaitQueuedRequests, which shares this condition variable with the request
        // thread; hence notify_all here and in _queueRequest.
        _requestsChanged.notify_all();
    }
    lock.unlock();
    CoUninitialize();
}

bool PipeLink::_queueRequest(HostMessage message, std::size_t bytes) {
    bool countRefused = false;
    std::size_t waitingBytes = 0;
    {
        std::lock_guard lock(_requestMutex);
        countRefused = _requests.size() >= kMaxQueuedRequests;
        waitingBytes = _queuedBytes;
        // The limit itself is allowed: with kMaxQueuedBytes at eight times kMaxMessage, eight
        // frames of the largest size fit and a ninth is dropped until one of them has run. The
        // message is moved only on this path, so the warnings below can still read its id and
        // name, and they log without the lock.
        if (!countRefused && _queuedBytes + bytes <= kMaxQueuedBytes) {
            _queuedBytes += bytes;
            _requests.push_back({std::move(message), bytes});
            _requestsChanged.notify_all();
            return true;
        }
    }
    if (countRefused) {
        logger->warn("PipeLink: {} requests wait for the camera; request {} {} dropped", kMaxQueuedRequests, message.id,
                     message.nameText());
    } else {
        logger->warn("PipeLink: {} bytes of requests wait for the camera, at most {} may; request {} {} of {} bytes "
                     "dropped",
                     waitingBytes, kMaxQueuedBytes, message.id, message.nameText(), bytes);
    }
    return false;
}

void PipeLink::_awaitQueuedRequests() {
    std::unique_lock lock(_requestMutex);
    // The result is ignored on purpose of the time limit: after kShutdownWait the shutdown goes on
    // even if a request is still running or queued.
    _requestsChanged.wait_for(lock, std::chrono::milliseconds(kShutdownWait),
                              [this] { return _requests.empty() && !_requestRunning; });
}

void PipeLink::_shutDownCore() {
    if (_core == nullptr) {
        return;
    }
    struct Done {
        std::mutex mutex; // guards `done`; a leaf lock
        std::condition_variable changed;
        bool done = false;
    };
    // Shared with the thread's lambda, because the thread may outlive this call when the wait
    // below runs out; the last holder frees it.
    const auto done = std::make_shared<Done>();
    try {
        // The core and the service mutex live for the process: a thread let run touches nothing else.
        _shutdownThread = libkavro::OwnedThread(
            libkavro::OwnedThread::application, "shutdown", [core = _core, mutex = _serviceMutex, done] {
                const DWORD waited = WaitForSingleObject(mutex, INFINITE);
                // An abandoned mutex is still owned by the thread whose wait returned, so it is
                // used and released as usual.
                if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) {
                    try {
                        core->shutdown();
                    } catch (const std::exception& error) {
                        logger->error("PipeLink: shutdown failed: {}", error.what());
                    }
                    ReleaseMutex(mutex);
                }
                std::lock_guard lock(done->mutex);
                // Set even when the wait for the mutex or the shutdown failed, so the pipe thread
                // doesn't sit out the whole kShutdownWait for nothing.
                done->done = true;
                done->changed.notify_all();
            });
    } catch (const std::system_error& error) {
        logger->error("PipeLink: cannot start the shutdown: {}", error.what());
        return;
    }
    bool ended = false;
    {
        std::unique_lock lock(done->mutex);
        // Returns the predicate's last value, so a shutdown that finishes right at the time limit
        // still counts as ended.
        ended = done->changed.wait_for(lock, std::chrono::milliseconds(kShutdownWait), [&] { return done->done; });
    }
    if (ended) {
        _shutdownThread.release();
    } else {
        logger->warn("PipeLink: the core did not shut down within {} ms; ending without it", kShutdownWait);
        _shutdownThread.letRun();
    }
}

void PipeLink::_pipeThreadProc() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Pipes pipes;
    if (!_createPipes(pipes)) {
        CoUninitialize();
        return;
    }
    if (!_awaitHost(pipes)) {
        _postToMainWindow(WM_CLOSE, 0, 0);
        CoUninitialize();
        return;
    }
    _serve(pipes);
    _endLink(pipes);
    CoUninitialize();
}

bool PipeLink::_createPipes(Pipes& pipes) {
    pipes.input = createPipe(kInputPipeName, PIPE_ACCESS_INBOUND);
    if (pipes.input != INVALID_HANDLE_VALUE) {
        // Tried only when the input pipe exists, so the GetLastError below belongs to the pipe
        // that is named in the log.
        pipes.output = createPipe(kOutputPipeName, PIPE_ACCESS_OUTBOUND);
    }
    if (pipes.input == INVALID_HANDLE_VALUE || pipes.output == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const LPCWSTR name = pipes.input == INVALID_HANDLE_VALUE ? kInputPipeName : kOutputPipeName;
        logger->error("PipeLink: cannot create the pipe {} (error {}); without a host link the program ends",
                      libkavro::toUtf8(name), error);
        endProcess(1);
        return false;
    }
    // Manual-reset events stay signalled after a wait has seen them, so a later
    // GetOverlappedResult that waits on the same event returns instead of blocking.
    pipes.inputEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipes.outputEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipes.inputOverlapped.hEvent = pipes.inputEvent;
    pipes.outputOverlapped.hEvent = pipes.outputEvent;
    return true;
}

bool PipeLink::_awaitHost(Pipes& pipes) {
    struct Waiting {
        HANDLE pipe;
        OVERLAPPED* overlapped;
        bool connected;
    };
    Waiting waiting[] = {{pipes.input, &pipes.inputOverlapped, false}, {pipes.output, &pipes.outputOverlapped, false}};
    // Starts a connect: false when it failed outright; `connected` when the host came first.
    const auto startConnect = [](Waiting& pipe) {
        if (ConnectNamedPipe(pipe.pipe, pipe.overlapped)) {
            pipe.connected = true;
            return true;
        }
        const DWORD error = GetLastError();
        // ERROR_PIPE_CONNECTED means the host opened the pipe between its creation and this call.
        // No completion will follow, so the pipe is marked connected here; ERROR_IO_PENDING leaves
        // that to the event.
        pipe.connected = error == ERROR_PIPE_CONNECTED;
        return pipe.connected || error == ERROR_IO_PENDING;
    };
    for (Waiting& pipe : waiting) {
        if (!startConnect(pipe)) {
            return false;
        }
    }
    for (;;) {
        HANDLE events[2];
        Waiting* owners[2];
        DWORD count = 0;
        // Only pipes still unconnected are waited on, since a connected pipe's event may stay
        // signalled and would wake the loop at once each time. Once the input pipe is connected,
        // for example, count is 1, events[0] is the output pipe's event and owners[0] leads back
        // to that pipe.
        for (Waiting& pipe : waiting) {
            if (!pipe.connected) {
                events[count] = pipe.overlapped->hEvent;
                owners[count++] = &pipe;
            }
        }
        if (count == 0) {
            return true;
        }
        const DWORD woke = WaitForMultipleObjects(count, events, FALSE, INFINITE);
        // Also catches WAIT_FAILED, which is far above any valid index.
        if (woke >= WAIT_OBJECT_0 + count) {
            return false;
        }
        Waiting& pipe = *owners[woke - WAIT_OBJECT_0];
        DWORD ignored = 0;
        if (GetOverlappedResult(pipe.pipe, pipe.overlapped, &ignored, TRUE) || GetLastError() == ERROR_PIPE_CONNECTED) {
            pipe.connected = true;
        } else if (GetLastError() != ERROR_PIPE_LISTENING || !startConnect(pipe)) {
            return false;
        }
    }
}

void PipeLink::_serve(Pipes& pipes) {
    pipes.buffer.resize(kMaxMessage);
    // Starts the next read; false when it failed outright (the link ends as when the pipe breaks).
    const auto startRead = [&pipes] {
        // A read that completes at once also signals the event, so its result is collected in the
        // loop below like that of a pending one. ERROR_MORE_DATA counts as started too: the first
        // piece is in the buffer and the loop sees the same error again.
        if (ReadFile(pipes.input, pipes.buffer.data(), kMaxMessage, nullptr, &pipes.inputOverlapped)) {
            return true;
        }
        const DWORD error = GetLastError();
        return error == ERROR_IO_PENDING || error == ERROR_MORE_DATA;
    };
    // Peeks without taking data, so it can run while a read is pending.
    const auto inputBroken = [&pipes] {
        return !PeekNamedPipe(pipes.input, nullptr, 0, nullptr, nullptr, nullptr) &&
               GetLastError() == ERROR_BROKEN_PIPE;
    };
    if (!startRead()) {
        return;
    }
    // True while a message over kMaxMessage bytes is being read to its end, to be dropped.
    bool discarding = false;
    for (;;) {
        // Output goes first: while messages are queued, each pass checks the input pipe, skips the
        // wait and writes one. Those messages leave their semaphore counts behind. After three
        // written this way, up to three later waits return at once, find the queue empty, and
        // take() gives null.
        if (!_outgoing.empty()) {
            if (inputBroken()) {
                return;
            }
        } else {
            const HANDLE waits[] = {_outgoing.semaphore(), pipes.inputEvent};
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kIdleWait);
            if (woke == WAIT_OBJECT_0 + 1) {
                DWORD received = 0;
                const DWORD error = GetOverlappedResult(pipes.input, &pipes.inputOverlapped, &received, FALSE)
                                        ? ERROR_SUCCESS
                                        : GetLastError();
                // The event was signalled but the read is still pending, so no new read may be
                // started over it.
                if (error == ERROR_IO_INCOMPLETE) {
                    ResetEvent(pipes.inputEvent);
                    continue;
                }
                if (error == ERROR_MORE_DATA) {
                    // For a message of kMaxMessage + 10 bytes, the first read fills the buffer and
                    // sets this flag; the next read succeeds with the last 10 bytes, which are
                    // dropped as the flag is cleared.
                    discarding = true;
                } else if (error != ERROR_SUCCESS) {
                    return; // the host closed its end, or the read failed otherwise: either ends the link
                } else if (discarding) {
                    discarding = false; // the last piece of a message too large to take
                } else if (received > 0 &&
                           _handleFrame(std::span<const std::byte>(pipes.buffer.data(), received), pipes)) {
                    return;
                }
                // Reached only after the frame was handled, because the next read overwrites the
                // same buffer.
                ResetEvent(pipes.inputEvent);
                if (!startRead()) {
                    return;
                }
            } else if (woke == WAIT_FAILED || inputBroken()) {
                // A wait that fails would fail again at once: the link ends rather than spin.
                return;
            }
        }
        if (auto message = _outgoing.take()) {
            writeMessageToPipe(*message, pipes.output, pipes.outputEvent);
        }
    }
}

bool PipeLink::_handleFrame(std::span<const std::byte> frame, Pipes& pipes) {
    HostByteReader reader(frame);
    HostMessage message;
    try {
        message = HostMessage::read(reader);
    } catch (const HostStreamError&) {
        return false;
    }
    const HostRequest* request =
        message.name->tag() == DoDozORTag::String ? findHostRequest(message.nameText()) : nullptr;
    // A table entry without a call marks the shutdown request. A name not in the table gives a
    // null request instead; it is queued like the others, uses up queue space, and is dropped in
    // dispatchMessage.
    const bool shutdown = request != nullptr && request->call == nullptr;
    if (!shutdown) {
        _queueRequest(std::move(message), frame.size());
        return false;
    }
    // What the requests before it said goes out first, as long as the camera lets them end.
    _awaitQueuedRequests();
    _shutDownCore();
    // Sends what the requests and the core's shutdown have queued, so that the reply below is the
    // last frame written.
    while (auto queued = _outgoing.take()) {
        writeMessageToPipe(*queued, pipes.output, pipes.outputEvent);
    }
    OutgoingMessage reply;
    reply.id = message.id;
    reply.name = std::make_unique<DoDozORString>("shutdownComplete");
    reply.data = std::make_unique<DoDozORNil>();
    writeMessageToPipe(reply, pipes.output, pipes.outputEvent);
    return true;
}

bool PipeLink::dispatchMessage(std::int32_t id, const DoDozOR& name, const DoDozOR& data) {
    const DWORD waited = WaitForSingleObject(_serviceMutex, INFINITE);
    // An abandoned mutex counts as acquired. On any other result this thread doesn't own it, so it
    // must leave without ReleaseMutex.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
        return false;
    }
    bool shutdown = false;
    if (name.tag() == DoDozORTag::String) {
        const std::string text(name);
        const HostRequest* request = findHostRequest(text);
        if (request != nullptr && request->call == nullptr) {
            shutdown = true; // the pipe thread shuts the core down and answers
        } else if (request != nullptr && _core != nullptr && passedToTheCore(text)) {
            try {
                (_core->*request->call)(id, &data);
            } catch (const std::exception& error) {
                // Logged and swallowed, so a failing request still reaches ReleaseMutex and the
                // request thread goes on to the next one.
                logger->error("PipeLink: request {} {} failed: {}", id, text, error.what());
            }
        }
    }
    ReleaseMutex(_serviceMutex);
    return shutdown;
}

bool PipeLink::writeMessageToPipe(const OutgoingMessage& message, HANDLE pipe, HANDLE event) {
    if (!message.name) {
        return false;
    }
    std::vector<std::byte> frame;
    try {
        // May pass null data, for a message sent without a table.
        HostMessage::write(frame, message.id, *message.name, message.data.get());
    } catch (const std::exception&) {
        return false; // too large to count, or no memory for it
    }
    if (frame.size() > kMaxMessage) {
        return false;
    }
    const auto size = static_cast<DWORD>(frame.size());
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (!WriteFile(pipe, frame.data(), size, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    DWORD written = 0;
    // Waits for the write to finish before returning, because the system still uses the local
    // frame and overlapped structure until then. The byte count is compared so that a partial
    // write isn't reported as success.
    return GetOverlappedResult(pipe, &overlapped, &written, TRUE) && written == size;
}

void PipeLink::_endLink(Pipes& pipes) {
    FlushFileBuffers(pipes.input);
    // Disconnecting discards whatever the host hasn't read yet, so the flush waits for it to read
    // the last frames, such as the shutdown reply.
    FlushFileBuffers(pipes.output);
    DisconnectNamedPipe(pipes.input);
    // The handle is swapped for the invalid value so that ~Pipes doesn't close it a second time.
    CloseHandle(std::exchange(pipes.input, INVALID_HANDLE_VALUE));
    DisconnectNamedPipe(pipes.output);
    CloseHandle(std::exchange(pipes.output, INVALID_HANDLE_VALUE));
    pipes.buffer = {};
    // Posted last, so both pipes are closed before the main window is told to close.
    _postToMainWindow(WM_CLOSE, 0, 0);
}
