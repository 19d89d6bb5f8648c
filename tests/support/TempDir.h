#pragma once

#include <filesystem>
#include <string>

namespace kavro_test {

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// The whole content of `path`.
std::string readFile(const std::filesystem::path& path);

} // namespace kavro_test
