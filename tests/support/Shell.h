#pragma once

#include <string>

namespace kavro_test {

// Independent tools as judges (md5sum, date, iconv, python3, exiftool, ...): commands run by /bin/sh.

// Standard output of `command`. Throws std::runtime_error when the command cannot run or exits non-zero.
std::string commandOutput(const std::string& command);

// commandOutput without its trailing newlines and spaces: what a judge printing one value says.
std::string commandOutputLine(const std::string& command);

struct CommandOutput {
    int status = -1;  // the exit status, -1 when the command did not exit normally
    std::string text; // standard output and standard error together
};

// Runs `command` and collects what it prints, whatever its exit status. Throws only when it cannot run.
CommandOutput runCommand(const std::string& command);

// `text` quoted for /bin/sh.
std::string shellQuoted(const std::string& text);

// The Python interpreter the judges written in Python run with, quoted for /bin/sh.
std::string python();

} // namespace kavro_test
