#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace kavro_test {

// Which party races the code under test: a thread of the test, or a second process of the user's, which shares no
// memory, no descriptors and no locks with it.
enum class Racer {
    Thread,
    Process
};

inline const char* racerName(Racer racer) { return racer == Racer::Thread ? "a thread" : "a second process"; }

// A racer in a forked child: `turn(tally)` runs over and over until the test stops it or it answers false, and the
// tally comes back to the test at the end.
//
// - The child is forked from a process whose threads may hold any lock, so `turn` may call only async-signal-safe
//   functions (raw `rename`, `renameat2`, `link`, `open`, `write`, `fstat`, `close`, `unlink`): no allocation, no
//   `std::filesystem`, and every path it uses is made before the fork.
// - The constructor returns once the child has run its first turn; `stop()` lets it end its current turn (so a turn
// that
//   exchanges and exchanges back leaves both where they were), then reaps it.
// - Destroyed unstopped (a failed assertion), the child is killed and reaped: none outlives its test.
template <class Tally>
class RacerProcess {
    static_assert(std::is_trivially_copyable_v<Tally>);

public:
    template <class Turn>
    explicit RacerProcess(Turn turn) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            closeBoth(down);
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            runChild(turn, down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        _stop = down[1];
        _report = up[0];
        if (_pid < 0) return;
        // Started: the child's first byte comes after its first turn.
        char started = 0;
        while (::read(_report, &started, 1) < 0 && errno == EINTR) {
        }
    }

    RacerProcess(const RacerProcess&) = delete;
    RacerProcess& operator=(const RacerProcess&) = delete;

    ~RacerProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            reap();
        }
        closeIfOpen(_stop);
        closeIfOpen(_report);
    }

    bool started() const { return _pid > 0; }

    // The child's tally once its last turn is done, or none when it did not end by itself (it crashed, or never
    // started).
    std::optional<Tally> stop() {
        if (_pid <= 0) return std::nullopt;
        closeIfOpen(_stop); // the end of its pipe is the child's signal to finish
        Tally tally{};
        size_t got = 0;
        while (got < sizeof tally) {
            const ssize_t read = ::read(_report, reinterpret_cast<char*>(&tally) + got, sizeof tally - got);
            if (read == 0 || (read < 0 && errno != EINTR)) break;
            if (read > 0) got += static_cast<size_t>(read);
        }
        const int status = reap();
        if (got != sizeof tally || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return tally;
    }

private:
    template <class Turn>
    [[noreturn]] static void runChild(Turn& turn, int stop, int report) {
        // A second process holds none of the test's descriptors: a socket it kept open would hide a close from the
        // camera's end.
        const unsigned low = static_cast<unsigned>(stop < report ? stop : report);
        const unsigned high = static_cast<unsigned>(stop < report ? report : stop);
        if (low > 3) ::close_range(3, low - 1, 0);
        if (high > low + 1) ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
        Tally tally{};
        ::fcntl(stop, F_SETFL, O_NONBLOCK);
        char byte = 1;
        bool racing = turn(tally);
        if (::write(report, &byte, 1) != 1) ::_exit(1);
        // Nothing ever comes down the pipe but its end: EAGAIN while the test still races.
        while (racing && ::read(stop, &byte, 1) < 0 && errno == EAGAIN) racing = turn(tally);
        if (!racing) {
            ::fcntl(stop, F_SETFL, 0);
            while (::read(stop, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        const char* at = reinterpret_cast<const char*>(&tally);
        for (size_t sent = 0; sent < sizeof tally;) {
            const ssize_t written = ::write(report, at + sent, sizeof tally - sent);
            if (written <= 0) ::_exit(1);
            sent += static_cast<size_t>(written);
        }
        ::_exit(0);
    }

    int reap() {
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _pid = -1;
        return status;
    }

    static void closeBoth(int (&ends)[2]) {
        ::close(ends[0]);
        ::close(ends[1]);
    }

    static void closeIfOpen(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    pid_t _pid = -1;
    int _stop = -1;   // the test's end of the stop pipe
    int _report = -1; // the test's end of the child's start byte and tally
};

} // namespace kavro_test
