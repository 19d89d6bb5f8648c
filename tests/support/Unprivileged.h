#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavro_test {

// The user an unprivileged run takes when the tests run as root ("nobody" on Debian).
constexpr uid_t UnprivilegedUser = 65534;

// Runs `check` as an ordinary user and answers what it answers (an exception's text when it throws), so that
// permission bits bind it even when the tests run as root. As root it runs in a forked child that owns `trees`
// (handed over with their contents, links as links) and drops to `UnprivilegedUser`; the child runs no other
// thread, so it may only touch what the call gives it. Otherwise it runs in place.
inline std::string runUnprivileged(const std::vector<std::filesystem::path>& trees,
                                   const std::function<std::string()>& check) {
    const auto guarded = [&]() -> std::string {
        try {
            return check();
        } catch (const std::exception& error) {
            return std::string("threw: ") + error.what();
        }
    };
    if (::geteuid() != 0) return guarded();
    for (const auto& tree : trees) {
        ::lchown(tree.c_str(), UnprivilegedUser, UnprivilegedUser);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
            ::lchown(entry.path().c_str(), UnprivilegedUser, UnprivilegedUser);
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string answer =
            ::setgroups(0, nullptr) == 0 && ::setgid(UnprivilegedUser) == 0 && ::setuid(UnprivilegedUser) == 0
                ? guarded()
                : std::string("could not drop privileges");
        for (size_t at = 0; at < answer.size();) {
            const ssize_t written = ::write(pipeEnds[1], answer.data() + at, answer.size() - at);
            if (written <= 0) break;
            at += static_cast<size_t>(written);
        }
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the unprivileged child ended abnormally)";
    return answer;
}

} // namespace kavro_test
