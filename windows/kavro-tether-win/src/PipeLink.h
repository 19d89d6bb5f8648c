#pragma once

#include "DoDozOR.h"
#include "HostMessage.h"
#include "OutgoingQueue.h"
#include "TetherCore.h"
#include "foundation/OwnedThread.h"

#include "platform/WinTypes.h"
#include "platform/WinUser.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

struct OVERLAPPED;

// The host link over two message-mode named pipes that the program creates and the host opens: one message of the
// input pipe is one request frame, one message of the output pipe one frame of the program's (an int32 id, the name
// element, the data element). One thread, the pipe thread, owns both pipes.
//
// Guarantees:
// - The pipe thread is the only reader of the input pipe and the only writer of the output pipe: frames are written
//   whole, one at a time, in the order they were queued (OutgoingQueue), from the moment the host has opened both
//   pipes (in either order); messages queued before wait for that.
// - Each request runs to its end on the request thread under the service mutex, in arrival order, one at a time. A
//   mutex abandoned by an ended thread belongs to the request thread as after any wait: the request runs and the
//   mutex is released. The pipe thread never runs a request, so a request that waits on the camera never keeps it
//   from reading the next frame, from seeing the input pipe break, or from answering "shutdown".
// - A reply the core queues while its request runs may be written before that request has released the service
//   mutex: the host cannot see the mutex, and holding replies back until the release would stall or reorder the
//   messages other threads queue meanwhile. Only the next request, and the timer's tick, wait for the release.
// - At most kMaxQueuedRequests requests of at most kMaxQueuedBytes frame bytes in all wait for the request thread; a
//   request past either is dropped with a warning.
// - "shutdown" is answered with "shutdownComplete" (its id, nil data) once the requests that came before it have run
//   (or after kShutdownWait) and the core has shut down (closing the camera's session; or after another
//   kShutdownWait), and their messages were written; the link then ends, and what is still queued is never written.
// - A frame that does not read as a message (too short, an unknown element tag), an empty message, a name that is not
//   a string and a name the core does not take are dropped without a reply; the next frame reads normally. A message
//   over kMaxMessage bytes is read to its end and dropped.
// - The link ends when the input pipe breaks (the host closed its end) or any other read fails, noticed by the read
//   itself or by the look before each write and after each idle wait, so within kIdleWait; or after "shutdown".
//   Ending flushes, disconnects and closes both pipes and posts WM_CLOSE to the main window, which ends the process.
//   There is no reconnecting.
// - A pipe that cannot be created (its name held by another process, say) is logged and ends the process with exit
//   code 1 through the shared process end; waiting for the host's connection failing posts WM_CLOSE.
// - An outgoing frame over kMaxMessage bytes, or one whose write fails, is lost silently; the link goes on.
//
// Threads: the constructor, startPipeThread and the destructor run on the thread that owns the link; the pipe thread
// runs everything else. The pipe thread joins the multithreaded COM apartment for its life. The destructor joins it:
// destroy a link only once it has ended (or never started).
class PipeLink {
public:
    static constexpr LPCWSTR kInputPipeName = u"\\\\.\\pipe\\kavro-tether-plugin-input";
    static constexpr LPCWSTR kOutputPipeName = u"\\\\.\\pipe\\kavro-tether-plugin-output";
    // The largest message either way: the pipes' buffers and the one read buffer.
    static constexpr DWORD kMaxMessage = HostMessage::kMaxLength;
    // The longest the pipe thread waits with nothing to do before it looks at the input pipe again (ms).
    static constexpr DWORD kIdleWait = 1000;
    // What may wait for the request thread.
    static constexpr std::size_t kMaxQueuedRequests = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 8 * static_cast<std::size_t>(kMaxMessage);
    // The longest "shutdown" waits for the requests before it (ms): a camera that does not answer holds none of it.
    static constexpr DWORD kShutdownWait = 2000;

    using PostToMainWindow = std::function<BOOL(UINT message, WPARAM wParam, LPARAM lParam)>;

    // `core` (null: none, requests are dropped) and `serviceMutex` outlive the link.
    PipeLink(OutgoingQueue& outgoing, TetherCore* core, HANDLE serviceMutex, PostToMainWindow postToMainWindow);
    ~PipeLink();
    PipeLink(const PipeLink&) = delete;
    PipeLink& operator=(const PipeLink&) = delete;

    // Creates the outgoing semaphore and starts the request and pipe threads; false when any fails.
    bool startPipeThread();

    // Runs one request under the service mutex (the request thread's part); true only for "shutdown", which it does
    // not pass to the core.
    bool dispatchMessage(std::int32_t id, const DoDozOR& name, const DoDozOR& data);

    // Writes one message as one frame through `pipe`, waiting on `event` for the write; true when it was written
    // whole. Nothing is written for a message without a name or a frame over kMaxMessage bytes.
    static bool writeMessageToPipe(const OutgoingMessage& message, HANDLE pipe, HANDLE event);

private:
    struct Pipes;

    void _pipeThreadProc();
    // Creates both pipes and their events; false (the process told to end) when a pipe cannot be made.
    bool _createPipes(Pipes& pipes);
    // Waits until the host has opened both pipes; false when the wait failed.
    static bool _awaitHost(Pipes& pipes);
    // Serves the host until the link ends.
    void _serve(Pipes& pipes);
    // Handles one received frame; true when it was "shutdown" (answered).
    bool _handleFrame(std::span<const std::byte> frame, Pipes& pipes);
    void _endLink(Pipes& pipes);
    // Hands a request to the request thread; false when it was dropped.
    bool _queueRequest(HostMessage message, std::size_t bytes);
    void _requestThreadProc();
    // Waits, at most kShutdownWait, until the request thread has run every request queued so far.
    void _awaitQueuedRequests();
    // Shuts the core down under the service mutex on a thread of its own, waiting for it at most kShutdownWait: a
    // camera that does not answer keeps the process from ending no longer than that.
    void _shutDownCore();

    struct QueuedRequest {
        HostMessage message;
        std::size_t bytes = 0;
    };

    OutgoingQueue& _outgoing;
    TetherCore* const _core;
    const HANDLE _serviceMutex;
    const PostToMainWindow _postToMainWindow;
    std::mutex _requestMutex; // guards the members below up to the threads; a leaf lock, never held while one runs
    std::condition_variable _requestsChanged;
    std::deque<QueuedRequest> _requests;
    std::size_t _queuedBytes = 0;
    bool _requestRunning = false;
    bool _stopRequests = false;
    libkavro::OwnedThread _requestThread;
    libkavro::OwnedThread _shutdownThread; // the pipe thread's own; let run when it outlasts its wait
    libkavro::OwnedThread _pipeThread;
};
