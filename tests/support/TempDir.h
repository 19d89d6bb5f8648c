#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavro_test {

// A fresh directory under the system's temporary folder, removed with its contents at the end.
// Its path is canonical (no links), so it compares equal to the paths code under test resolves.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return _path / name; }
    bool empty() const { return std::filesystem::is_empty(_path); }

private:
    std::filesystem::path _path;
};

// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// Leaves a Unix socket's name at `path` (nobody listens on it); throws when the path is too long for a socket.
void leaveSocket(const std::filesystem::path& path);
// The whole content of `path`.
std::string readFile(const std::filesystem::path& path);

} // namespace kavro_test
