#pragma once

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

// The exit status of a reaped child: its code, or 128 + the signal that ended it.
int exitStatusOf(int waitStatus);

} // namespace tether_host
