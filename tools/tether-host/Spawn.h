#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tether_host {

// A started child with pipes on its standard input, output and error; the caller owns the three descriptors and
// reaps the child.
struct SpawnedChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;
};

// Starts `program` with `arguments` in this process's environment with `environment` set on top (a value of
// nullopt removes the variable). Ignores SIGPIPE in this process, so a child that has gone shows up as a failed
// write. Throws std::runtime_error when the child cannot be started.
SpawnedChild spawnWithPipes(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& environment);

// Waits for the child to end and reaps it: its exit code, or 128 + the signal that ended it.
int waitForExitStatus(pid_t pid);

// Reads `fd` until its end or an error, handing each piece to `onPiece` as it comes.
void readUntilEnd(int fd, const std::function<void(const char* bytes, std::size_t count)>& onPiece);

} // namespace tether_host
