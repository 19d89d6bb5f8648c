#pragma once

#include "support/TempDir.h"

#include "platform/NamedPipes.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavro_test {

// A temporary folder the stand-in's pipes live in for the life of the object (KAVRO_SIM_PIPES names it). Made before
// the test starts threads, since the variable is read by the pipes' calls.
class PipeFolder {
public:
    static constexpr LPCWSTR kName = u"\\\\.\\pipe\\kavro-test-pipe";

    PipeFolder() : path(_dir.path()) { ::setenv(PipeFolderVariable, path.c_str(), 1); }
    ~PipeFolder() { unset(); }
    PipeFolder(const PipeFolder&) = delete;
    PipeFolder& operator=(const PipeFolder&) = delete;

    void unset() { ::unsetenv(PipeFolderVariable); }
    // The socket of kName.
    std::string socket() const { return (path / "kavro-test-pipe").string(); }

private:
    TempDir _dir;

public:
    const std::filesystem::path path;
};

} // namespace kavro_test
