#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tether_host {

// A child program with pipes on its standard input, output and error, as both runners start one: its standard
// output handed to the owner piece by piece, its standard error kept, its exit reaped, each on a thread of its own.
// The owner keeps what it makes of the output under this child's lock, so one lock and one wake serve both.
//
// Guarantees:
// - `onPiece` sees every piece of standard output in order, then `onEnd` runs once; both run with the lock held.
// - Waits take a deadline and wake on the event itself (output, its end, the exit), never on a timer.
// - `stop` (the destructor too, with no wait) closes standard input, gives the program the wait to end, then kills
//   it, reaps it and joins the threads. The owner declares its child after what the handlers touch.
//
// Thread-safety: one thread drives it; the readers and the reaper are internal.
class PipedChild {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPieceSize = 4096;

    struct OutputReader {
        std::size_t pieceSize = kPieceSize;
        std::function<void(const char* bytes, std::size_t count)> onPiece;
        std::function<void()> onEnd;
        // False for an owner whose output comes another way (deliverOutput): the end of standard output then does not
        // end the waits.
        bool endsOutput = true;
        // Called once the program has ended, with the lock held; it must not wait for anything.
        std::function<void()> onExit = nullptr;
    };

    // Starts `program` with `arguments` in this process's environment with `environment` set on top (a value of
    // nullopt removes the variable). Ignores SIGPIPE in this process, so a child that has gone shows up as a failed
    // write. Throws std::runtime_error when the child cannot be started.
    PipedChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& environment, OutputReader reader);
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Writes all of `bytes`; false when the program no longer reads (its input closed).
    bool write(const void* bytes, std::size_t count);
    void closeInput();
    // Closes standard input, waits up to `quitWait` for the program to end, kills it if it has not, and joins the
    // threads; only the first call does anything.
    void stop(Clock::duration quitWait);

    // Runs `handle` under the lock and wakes the waits; with `ended`, the output has ended from then on. For an owner
    // whose output comes another way than standard output.
    void deliverOutput(const std::function<void()>& handle, bool ended);

    // The lock over the child's state and the owner's output state.
    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(_mutex); }
    // Calls `find` under the lock until it yields something, the output has ended or `deadline` has passed; what it
    // yielded last (empty once the output has ended).
    template <class Find>
    auto awaitOutput(Find&& find, Clock::time_point deadline) -> decltype(find()) {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (auto found = find()) {
                return found;
            }
            if (_outputEnded) {
                return {};
            }
            if (_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                return find();
            }
        }
    }

    // The exit status (128 + signal for a killed program), or none when it still runs at `deadline`. Once it has
    // ended, waits (until `deadline`) for its standard error to end as well, so that what it wrote last is there.
    std::optional<int> waitForExit(Clock::time_point deadline);
    std::string standardError() const;
    pid_t pid() const { return _pid; }

private:
    void _readOutput(const OutputReader& reader);
    void _readError();
    void _reap(const std::function<void()>& onExit);

    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
    int _error = -1;
    bool _stopped = false;

    mutable std::mutex _mutex; // guards everything below and the owner's output state; a leaf lock
    std::condition_variable _changed;
    std::string _stderr;
    bool _errorEnded = false;
    bool _outputEnded = false;
    std::optional<int> _status;

    std::thread _outputReader;
    std::thread _errorReader;
    std::thread _reaper;
};

} // namespace tether_host
