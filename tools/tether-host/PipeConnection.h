#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tether_host {

// The host's ends of the Windows program's two named pipes, as the platform stand-in serves them in a folder: one
// Unix socket per pipe; the program answers one byte, 1, when it takes the client (closes the connection unanswered
// when it has one); then every message, both ways, is one record, a u32 little-endian length and the message. A
// frame's message is its body, so the records of the output pipe read exactly as the frames of standard output.
// Written here from that description: a tool may not use a program's code.
//
// Guarantees:
// - The pipes are opened by a thread of the connection's, once `start` has been called: after `delay`, in the order
//   asked, each as soon as the program has made it (woken by the folder's changes, never by a timer), and given up
//   when the program ends first, refuses the host, or has not made them within kOpenLimit.
// - Then the same thread reads the output pipe and hands every piece to `onOutput` in order, and calls `onEnd` once,
//   with the empty text when the program closed the pipe, else with what went wrong.
// - `send` and `closeInput` wait until the opening is over; `send` writes one whole record.
// - `stop` (the destructor too) wakes the thread, cuts both connections and joins it.
//
// Thread-safety: one thread drives it (start, send, closeInput, stop); programEnded may be called from any thread.
class PipeConnection {
public:
    static constexpr const char* kInputPipe = "kavro-tether-plugin-input";
    static constexpr const char* kOutputPipe = "kavro-tether-plugin-output";
    static constexpr std::chrono::seconds kOpenLimit{60};

    struct Options {
        std::filesystem::path folder;
        std::chrono::milliseconds delay{0};
        bool outputFirst = false;
    };

    explicit PipeConnection(Options options);
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    void start(std::function<void(const char* bytes, std::size_t count)> onOutput,
               std::function<void(const std::string& fault)> onEnd);
    // Writes one message as one record; false when the input pipe is not open (never opened, closed, or the program
    // no longer reads). Before `start`, and after `stop`, send and closeInput do nothing.
    bool send(const void* message, std::size_t size);
    void closeInput();
    // The program has ended: an opening still waiting for a pipe gives up.
    void programEnded();
    void stop();

private:
    void _run(const std::function<void(const char*, std::size_t)>& onOutput,
              const std::function<void(const std::string&)>& onEnd);
    // The connected socket of one pipe, or -1 with `fault` set.
    int _open(const std::string& name, std::string& fault);
    void _wake();

    const Options _options;
    const int _wakeFd;   // an eventfd: written by stop and programEnded
    const int _folderFd; // inotify on the folder; -1 when the folder cannot be watched
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _programEnded{false};

    std::mutex _mutex; // guards the three members below; a leaf lock
    std::condition_variable _opened;
    bool _openingOver = false;
    int _input = -1;
    int _output = -1; // read by the thread without the lock once the opening is over

    std::thread _thread;
};

} // namespace tether_host
