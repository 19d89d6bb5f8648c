#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tether_host {

// A second program beside the one under test that speaks in lines: the simulated camera, which takes commands on
// standard input and says what happened on standard output, one line each.
//
// Guarantees:
// - Every line of standard output is kept in arrival order; `expectLine` takes each line at most once.
// - Waits take a deadline and wake on the line itself, never on a timer.
// - The destructor closes standard input (the program's cue to quit), gives it `kQuitWait` to end, then kills it,
//   reaps it and joins its threads.
//
// Thread-safety: one thread drives it; the reader threads are internal.
class LineProgram {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuitWait{5};

    // Starts `program` with `arguments`, its environment this process's with `environment` set on top; throws
    // std::runtime_error when it cannot be started.
    LineProgram(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment);
    ~LineProgram();
    LineProgram(const LineProgram&) = delete;
    LineProgram& operator=(const LineProgram&) = delete;

    // Writes `line` and a line feed; false when the program no longer reads.
    bool sendLine(const std::string& line);
    // The first line not yet taken that starts with `prefix`, or none when none came before `deadline` (or the
    // output ended).
    std::optional<std::string> expectLine(const std::string& prefix, Clock::time_point deadline);
    std::vector<std::string> lines() const;
    std::string standardError() const;
    // The exit status (128 + signal), or none when it still runs at `deadline`.
    std::optional<int> waitForExit(Clock::time_point deadline);

private:
    void _readOutput();
    void _readError();
    void _reap();

    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
    int _error = -1;

    mutable std::mutex _mutex; // guards everything below; a leaf lock
    std::condition_variable _changed;
    std::string _partial; // an unfinished last line
    std::vector<std::string> _lines;
    std::vector<bool> _taken;
    std::string _stderr;
    bool _outputEnded = false;
    std::optional<int> _status;

    std::thread _outputReader;
    std::thread _errorReader;
    std::thread _reaper;
};

} // namespace tether_host
