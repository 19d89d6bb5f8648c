/*
 * Starts a child with pipes on its three standard streams and follows it with three threads: one
 * reaps it, one reads its output and one its error text. They record what they learn under _mutex
 * and signal _changed, on which stop and waitForExit wait. Output goes to the caller's
 * OutputReader; deliverOutput lets another source feed the same state. stop closes the input,
 * waits, kills if needed and joins the threads before it closes the descriptors they read.
 */
#include "Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tether_host {
namespace {

// Both ends of a pipe, closed on exec.
std::pair<int, int> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

// A started child and this side's ends of its three pipes.
struct SpawnedChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;
};

SpawnedChild spawnWithPipes(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
    // Applies to the whole process: writing to a child that no longer reads then fails with an
    // error, which write reports as false, and does not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign, so A=b=c is the name A with the value b=c.
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    // A value sets or replaces the variable; an empty optional removes an inherited one.
    for (const auto& [name, value] : environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // Pointers are taken once envText is complete, as growing the vector could move the strings
    // they point into. argText below is handled the same way.
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    const auto [inRead, inWrite] = makePipe();
    const auto [outRead, outWrite] = makePipe();
    const auto [errRead, errWrite] = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO);
    SpawnedChild child;
    // The program is taken as a path, with no search through PATH. The error comes back as the
    // return value, not in errno.
    const int failed = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies by now. If this side kept outWrite or errWrite open, reading
    // the other ends would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inRead);
    ::close(outWrite);
    ::close(errWrite);
    if (failed != 0) {
        ::close(inWrite);
        ::close(outRead);
        ::close(errRead);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
    }
    child.input = inWrite;
    child.output = outRead;
    child.error = errRead;
    return child;
}

// Waits for the child to end and reaps it: its exit code, or 128 + the signal that ended it.
int waitForExitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads `fd` until its end or an error, handing each piece of at most `pieceSize` bytes to `onPiece` as it comes.
void readUntilEnd(int fd, std::size_t pieceSize,
                  const std::function<void(const char* bytes, std::size_t count)>& onPiece) {
    std::vector<char> buffer(pieceSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        onPiece(buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
                       OutputReader reader) {
    // Throws when the child cannot be started, before any thread exists. The members are set
    // before the threads start, since those read them.
    const SpawnedChild child = spawnWithPipes(program, arguments, environment);
    _pid = child.pid;
    _input = child.input;
    _output = child.output;
    _error = child.error;
    // Copies onExit out of reader before the next line moves reader away, so the two threads must
    // be started in this order.
    _reaper = std::thread([this, onExit = reader.onExit] { _reap(onExit); });
    _outputReader = std::thread([this, reader = std::move(reader)] { _readOutput(reader); });
    _errorReader = std::thread([this] { _readError(); });
}

PipedChild::~PipedChild() { stop(Clock::duration::zero()); }

// Continues short writes and blocks while the pipe is full. After closeInput the descriptor is -1,
// so a write of at least one byte returns false. _input is used without the lock, so write,
// closeInput and stop must not run at the same time.
bool PipedChild::write(const void* bytes, std::size_t count) {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(_input, data + written, count - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void PipedChild::closeInput() {
    if (_input >= 0) {
        ::close(_input);
        _input = -1;
    }
}

// Later calls return at once, so an owner may stop with a wait of its own and leave the destructor
// nothing to do.
void PipedChild::stop(Clock::duration quitWait) {
    if (_stopped) {
        return;
    }
    _stopped = true;
    closeInput();
    {
        std::unique_lock lock(_mutex);
        // With a quitWait of zero this only looks whether the status is in, and a child that still
        // runs is killed straight away.
        if (!_changed.wait_for(lock, quitWait, [this] { return _status.has_value(); })) {
            ::kill(_pid, SIGKILL);
        }
    }
    _reaper.join();
    _outputReader.join();
    _errorReader.join();
    ::close(_output);
    ::close(_error);
}

std::optional<int> PipedChild::waitForExit(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    // The reaper can see the end before the reader has drained the pipe of standard error.
    _changed.wait_until(lock, deadline, [this] { return _status.has_value() && _errorEnded; });
    // At the deadline this is whatever is known: none while the child runs, but a status if only
    // standard error is still open.
    return _status;
}

std::string PipedChild::standardError() const {
    std::lock_guard lock(_mutex);
    return _stderr;
}

void PipedChild::_readOutput(const OutputReader& reader) {
    readUntilEnd(_output, reader.pieceSize, [&](const char* bytes, std::size_t count) {
        std::lock_guard lock(_mutex);
        // The callbacks run with _mutex held, so they may change state guarded by it but must not
        // call methods here that take it.
        reader.onPiece(bytes, count);
        _changed.notify_all();
    });
    std::lock_guard lock(_mutex);
    reader.onEnd();
    // When endsOutput is false, the end of this pipe is not the end of the output; deliverOutput
    // called with ended true marks that.
    if (reader.endsOutput) {
        _outputEnded = true;
    }
    _changed.notify_all();
}

void PipedChild::deliverOutput(const std::function<void()>& handle, bool ended) {
    std::lock_guard lock(_mutex);
    handle();
    if (ended) {
        _outputEnded = true;
    }
    _changed.notify_all();
}

void PipedChild::_readError() {
    readUntilEnd(_error, kPieceSize, [this](const char* bytes, std::size_t count) {
        std::lock_guard lock(_mutex);
        // No signal for each piece: waitForExit waits for the end of standard error, not for its
        // text.
        _stderr.append(bytes, count);
    });
    std::lock_guard lock(_mutex);
    _errorEnded = true;
    _changed.notify_all();
}

void PipedChild::_reap(const std::function<void()>& onExit) {
    // Blocks for the child's whole life, so the lock is taken only afterwards. onExit then runs
    // under it, with _status already set and the waiters not yet signalled.
    const int status = waitForExitStatus(_pid);
    std::lock_guard lock(_mutex);
    _status = status;
    if (onExit) {
        onExit();
    }
    _changed.notify_all();
}

} // namespace tether_host
