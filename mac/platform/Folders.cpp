/*
 * Finds the user's home, caches and temporary folders afresh on each call, trying the environment
 * or homeFolder() first and a fallback after it, and holds the program's one bundle object.
 */
#include "platform/Folders.h"

#include "platform/HomeFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

std::string environment(const char* name) {
    // getenv() gives null for an unset variable, so unset and empty look the same to the callers.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

std::string NSHomeDirectory() {
    std::string home = homeFolder();
    if (!home.empty()) {
        std::error_code ignored; // a home we cannot write to shows up when the log file is opened
        std::filesystem::create_directories(std::filesystem::path(home) / "Library" / "Logs", ignored);
    }
    return home;
}

std::string NSTemporaryDirectory() {
    std::string folder = environment("TMPDIR");
    if (folder.empty()) {
        folder = "/tmp";
    }
    // back() needs a non-empty string, which the fallback above ensures; "/var/tmp" becomes
    // "/var/tmp/".
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory, NSSearchPathDomainMask, bool) {
    if (const std::string cache = environment("XDG_CACHE_HOME"); !cache.empty() && cache.front() == '/') {
        return {cache};
    }
    if (const std::string home = homeFolder(); !home.empty()) {
        return {(std::filesystem::path(home) / ".cache").string()};
    }
    return {};
}

const NSBundle& NSBundle::mainBundle() {
    static const NSBundle bundle("org.kavro.kavro-tether");
    return bundle;
}
