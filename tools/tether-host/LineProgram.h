#pragma once

#include "Arrivals.h"
#include "Spawn.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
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
    void _takeOutput(const char* bytes, std::size_t count);
    void _endOutput();

    // Guarded by the child's lock.
    std::string _partial; // an unfinished last line
    Arrivals<std::string> _lines;

    PipedChild _child; // last: its readers use the members above
};

} // namespace tether_host
