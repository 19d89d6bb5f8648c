/*
 * Runs commands through popen for tests. Both public ways in share `_run`: `commandOutput` turns a
 * non-zero status into an exception, while `runCommand` hands it back with standard error folded
 * into the text.
 */
#include "support/Shell.h"

#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>
#include <utility>

namespace kavro_test {

namespace {

// Runs `command` and returns its exit status (-1 when it did not exit normally) with its standard output.
CommandOutput _run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    CommandOutput output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, n);
    const int status = pclose(pipe);
    // pclose gives a wait status, not the exit code: `exit 3` comes back as 768 on Linux, and
    // WEXITSTATUS makes it 3.
    output.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

} // namespace

std::string commandOutput(const std::string& command) {
    CommandOutput output = _run(command);
    if (output.status != 0) throw std::runtime_error("command failed: " + command);
    return std::move(output.text);
}

std::string commandOutputLine(const std::string& command) {
    std::string text = commandOutput(command);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

CommandOutput runCommand(const std::string& command) { return _run(command + " 2>&1"); }

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    // A quote ends the quoted part, adds an escaped quote and opens a new part: it's becomes
    // 'it'\''s'.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string python() { return shellQuoted(KAVRO_TEST_PYTHON); }

} // namespace kavro_test
