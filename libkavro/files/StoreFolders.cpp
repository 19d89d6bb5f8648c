#include "files/StoreFolders.h"

#include "foundation/Logging.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <vector>

namespace libkavro {

namespace fs = std::filesystem;

namespace {

void warn(const std::string& message) { logMessage(LogLevel::WARN, message, DefaultLogTag); }

bool isRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error)) && !error;
}

} // namespace

std::error_code makeRealFolder(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (fs::is_directory(status)) return {};
    if (fs::exists(status)) {
        // Not recursive: a link goes as the link, and a file as the file.
        fs::remove(folder, error);
        if (error && error != std::errc::no_such_file_or_directory) return error;
        warn(fmt::format("FileServiceImpl: replaced {} by a folder", folder));
    }
    fs::create_directory(folder, error);
    if (error) return error;
    // Another caller may have raced this one with something that is no folder.
    return isRealFolder(folder) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
}

bool liesInRealFolders(const fs::path& root, const fs::path& path) {
    fs::path at = root;
    for (const auto& element : path.parent_path().lexically_relative(root)) {
        if (element.empty() || element == ".") continue;
        if (element == "..") return false;
        at /= element;
        if (!isRealFolder(at)) return false;
    }
    return true;
}

void forEachRegularFile(const fs::path& folder, const std::function<void(const FoundFile&)>& visit) {
    // A list instead of recursion: the depth of what a user leaves below the root is not ours to bound.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator entries(current, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::directory_entry& entry = *entries;
            std::error_code entryError;
            const fs::file_status status = entry.symlink_status(entryError);
            if (fs::is_directory(status)) {
                pending.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            const uint64_t size = entry.file_size(entryError);
            const auto time = entryError ? fs::file_time_type{} : entry.last_write_time(entryError);
            if (entryError) {
                warn(fmt::format("FileServiceImpl: failed to read file metadata {}", entry.path()));
                continue;
            }
            visit({entry.path(), size, time});
        }
        if (error) {
            warn(fmt::format("FileServiceImpl: skipping {} - cannot list it ({})", current, error.message()));
        }
    }
}

} // namespace libkavro
