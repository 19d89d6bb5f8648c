#pragma once

#include "Arrivals.h"
#include "DoDozOR.h"
#include "PipeConnection.h"
#include "Spawn.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tether_host {

// One message the program sent.
struct HostFrame {
    std::int32_t id = 0;
    std::unique_ptr<DoDozOR> name;
    std::unique_ptr<DoDozOR> data;

    std::string nameText() const { return name ? std::string(*name) : std::string(); }
    // "id name data" on one line, the elements as elementText writes them.
    std::string line() const;
};

// Runs a program as the host does: frames requests onto its standard input, cuts its standard
// output into frames by their 4-byte length, and keeps its standard error. With `pipes` set, the
// link is the Windows program's instead: two named pipes in that folder (PipeConnection), one
// request per message of the input pipe and one frame per message of the output pipe; standard
// output is then kept apart (standardOutput).
//
// Guarantees:
// - Every byte of the output (standard output, or the output pipe's records) is kept as it came
//   (rawOutput), and every frame cut from it is kept in arrival order (frames); bytes that cannot
//   be a frame end the cutting and are reported by outputFault(), as is a pipe the host could not
//   open.
// - Waits take a deadline and wake on the event itself (a frame, the exit), never on a timer.
// - The destructor kills a program still running, reaps it and joins its threads.
//
// Thread-safety: one thread drives the host; the reader threads are internal.
class TetherHost {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string program;
        std::vector<std::string> arguments;
        // Set on top of this process's environment (a value of nullopt removes the variable).
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        // The folder of the program's named pipes (given to it as KAVRO_SIM_PIPES); empty: standard input and
        // output. The host opens them after `pipeDelay`, the output pipe first when `outputPipeFirst`.
        std::string pipes = {};
        std::chrono::milliseconds pipeDelay{0};
        bool outputPipeFirst = false;
    };

    // Starts the program; throws std::runtime_error when it cannot be started.
    explicit TetherHost(Options options);
    ~TetherHost();
    TetherHost(const TetherHost&) = delete;
    TetherHost& operator=(const TetherHost&) = delete;

    // Writes one frame; false when the program no longer reads (its input closed). With pipes, waits
    // until the host has opened them.
    bool send(std::int32_t id, const std::string& name, const DoDozOR* data = nullptr);
    // Bytes written as they stand; with pipes, one message of these bytes.
    bool sendRaw(const std::vector<std::byte>& bytes);
    // Closes standard input and, with pipes, the input pipe.
    void closeInput();

    // The first frame not yet taken by an earlier expect() that matches, or null when none came
    // before `deadline` (or the output ended). Frames passed over stay in frames().
    const HostFrame* expect(const std::function<bool(const HostFrame&)>& matches, Clock::time_point deadline);
    const HostFrame* expect(const std::string& name, std::optional<std::int32_t> id, Clock::time_point deadline);

    // The exit status (128 + signal for a killed program), or none when it still runs at `deadline`.
    std::optional<int> waitForExit(Clock::time_point deadline);

    std::size_t frameCount() const;
    // "id name data" for every frame so far.
    std::vector<std::string> frameLines() const;
    std::vector<std::byte> rawOutput() const;
    // What the program wrote to standard output: with pipes, whatever it was; else the frames' bytes.
    std::string standardOutput() const;
    std::string standardError() const;
    std::string outputFault() const;
    pid_t pid() const { return _child.pid(); }

private:
    void _takeOutput(const char* bytes, std::size_t count);
    void _endOutput();

    // Guarded by the child's lock.
    std::vector<std::byte> _raw;
    std::size_t _cutUpTo = 0; // bytes of _raw already cut into frames
    Arrivals<std::unique_ptr<HostFrame>> _frames;
    std::string _outputFault;
    std::string _standardOutput; // with pipes

    // With pipes; before the child, which tells it when the program ends; stopped by the destructor.
    std::unique_ptr<PipeConnection> _pipes;
    PipedChild _child; // last but for nothing: its readers use the members above
};

} // namespace tether_host
