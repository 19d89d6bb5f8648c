#include "platform/Folders.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string homeWithoutSideEffects() {
    std::string home = environment("HOME");
    if (home.empty()) {
        if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr) {
            home = account->pw_dir;
        }
    }
    return home;
}

} // namespace

std::string NSHomeDirectory() {
    std::string home = homeWithoutSideEffects();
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
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory, NSSearchPathDomainMask, bool) {
    if (const std::string cache = environment("XDG_CACHE_HOME"); !cache.empty() && cache.front() == '/') {
        return {cache};
    }
    if (const std::string home = homeWithoutSideEffects(); !home.empty()) {
        return {(std::filesystem::path(home) / ".cache").string()};
    }
    return {};
}

const NSBundle& NSBundle::mainBundle() {
    static const NSBundle bundle("org.kavro.kavro-tether");
    return bundle;
}
