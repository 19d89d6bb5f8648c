/*
 * Walks a folder tree from a work list: files go to the callback as they are met, while subfolders
 * wait until the current listing ends. A listing error ends only that folder, and the walk goes on
 * with the queued ones.
 */
#include "files/StoreFolders.h"

#include "foundation/Logging.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <vector>

namespace libkavro {

namespace fs = std::filesystem;

namespace {

void warnFolders(const std::string& message) { logMessage(LogLevel::WARN, message, DefaultLogTag); }

} // namespace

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
            // An entry whose status cannot be read is neither folder nor regular file, so it is
            // dropped without a log line.
            if (fs::is_directory(status)) {
                pending.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            const uint64_t size = entry.file_size(entryError);
            // Asked only once the size is known, because a successful second call would clear the
            // first one's error.
            const auto time = entryError ? fs::file_time_type{} : entry.last_write_time(entryError);
            if (entryError) {
                warnFolders(fmt::format("FileServiceImpl: failed to read file metadata {}", entry.path()));
                continue;
            }
            visit({entry.path(), size, time});
        }
        // Set by a failed open or a failed step; files visited before it stay reported.
        if (error) {
            warnFolders(fmt::format("FileServiceImpl: skipping {} - cannot list it ({})", current, error.message()));
        }
    }
}

} // namespace libkavro
