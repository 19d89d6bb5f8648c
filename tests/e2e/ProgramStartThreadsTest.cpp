// Both programs' start as a host may really make it: standard descriptors closed, or something other than a file
// where the log goes. Each program is started directly (posix_spawn), since no host library closes its descriptors.
#include "support/ProgramEnvironment.h"
#include "support/ProgramRig.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavro_test::TetherProgram;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}
namespace fs = std::filesystem;

// One program started with some of its standard descriptors closed. Standard input is a pipe this side holds (so
// the macOS program runs until it is closed) and standard error a pipe this side reads, unless closed. The Windows
// program gets a pipe folder no host opens, so it waits for one until it is killed.
class StartedProgram {
public:
    StartedProgram(const TetherProgram& program, const fs::path& root, const std::vector<int>& closed) {
        int input[2];
        int error[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        _input = input[1];
        _error = error[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, error[1], 2);
        for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> environment{
            "HOME=" + (root / "home").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
            "TMPDIR=" + (root / "tmp").string(), "KAVRO_SIM_USB_BUS=" + (root / "bus").string(),
            "KAVRO_SIM_PIPES=" + (root / "pipes").string()};
        const auto [name, value] = kavro_test::programThreadSanitizerOptions();
        environment.push_back(name + "=" + value);
        if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (auto& setting : environment) envp.push_back(setting.data());
        envp.push_back(nullptr);
        std::string path = program.path.string();
        char* argv[] = {path.data(), nullptr};
        const int failed = ::posix_spawn(&_pid, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(error[1]);
        if (failed != 0) throw std::runtime_error("cannot start " + path);
    }
    ~StartedProgram() {
        if (!_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_input >= 0) ::close(_input);
        ::close(_error);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // Standard error until it holds `text`, it ends, or the deadline passes.
    std::string errorUntil(const std::string& text, Clock::time_point deadline) {
        while (_errorText.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd readable{_error, POLLIN, 0};
            if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
            char bytes[4096];
            const ssize_t count = ::read(_error, bytes, sizeof bytes);
            if (count <= 0) break;
            _errorText.append(bytes, static_cast<size_t>(count));
        }
        return _errorText;
    }

    // What standard descriptor `fd` of the running program names.
    std::string descriptor(int fd) const {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(_pid) + "/fd/" + std::to_string(fd), error).string();
    }

    // Closes its standard input and waits for its end; none when it did not end by the deadline.
    std::optional<int> endOfInput(Clock::time_point deadline) {
        ::close(std::exchange(_input, -1));
        kavro_test::waitUntil(
            [this] {
                int status = 0;
                if (::waitpid(_pid, &status, WNOHANG) != _pid) return false;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeLeft(deadline));
        return _status;
    }

private:
    pid_t _pid = -1;
    int _input = -1;
    int _error = -1;
    std::string _errorText;
    std::optional<int> _status;
};

bool existsWithin(const fs::path& path, Clock::time_point deadline) {
    return kavro_test::waitUntil([&] { return fs::exists(path); }, timeLeft(deadline));
}

// With any standard descriptor closed at start, the program's log never takes its place: frames written to standard
// output, and lines to standard error, never land in a file.
TEST(ProgramStartThreadsTest, ClosedStandardDescriptorsNeverBecomeTheLog) {
    const std::vector<std::vector<int>> closedSets{{1}, {2}, {1, 2}, {0, 1, 2}};
    for (const auto& program : {kavro_test::macProgram(), kavro_test::windowsProgram()}) {
        for (const auto& closed : closedSets) {
            // The macOS program ends at the end of its input; it keeps it here so that it can be looked at.
            if (!program.pipes && closed.front() == 0) continue;
            SCOPED_TRACE(program.label + " with descriptors closed: " + testing::PrintToString(closed));
            kavro_test::TempDir root;
            for (const char* folder : {"home", "cache", "tmp", "bus", "pipes"}) fs::create_directories(root / folder);
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            StartedProgram started(program, root.path(), closed);
            ASSERT_TRUE(existsWithin(root / program.logFile, deadline));
            const std::string log = fs::canonical(root / program.logFile).string();
            for (const int fd : closed) EXPECT_EQ(started.descriptor(fd), "/dev/null") << fd;
            for (const int fd : {0, 1, 2}) EXPECT_NE(started.descriptor(fd), log) << fd;
            if (!program.pipes) {
                EXPECT_EQ(started.endOfInput(deadline), 0);
            }
        }
    }
}

// A FIFO or a folder where the log file goes is refused at once, without waiting for a reader; the program says so
// on standard error and goes on.
TEST(ProgramStartThreadsTest, ALogPlaceThatIsNoFileIsRefusedWithoutBlocking) {
    for (const auto& program : {kavro_test::macProgram(), kavro_test::windowsProgram()}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(program.label + (fifo ? ": a FIFO at the log" : ": a folder at the log"));
            kavro_test::TempDir root;
            for (const char* folder : {"home", "cache", "tmp", "bus", "pipes"}) fs::create_directories(root / folder);
            const fs::path log = root / program.logFile;
            fs::create_directories(log.parent_path());
            if (fifo) {
                ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            } else {
                fs::create_directory(log);
            }
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            StartedProgram started(program, root.path(), {});
            const std::string said = "cannot open the log file " + log.string();
            EXPECT_NE(started.errorUntil(said, deadline).find(said), std::string::npos) << started.errorUntil("", {});
            // Gone on: the start's next steps are logged after the refusal.
            EXPECT_NE(started.errorUntil("kavro-tether v2.3.2 started", deadline).find("started"), std::string::npos);
            EXPECT_EQ(fifo ? fs::is_fifo(log) : fs::is_directory(log), true);
            if (!program.pipes) {
                EXPECT_EQ(started.endOfInput(deadline), 0);
            }
        }
    }
}

} // namespace
