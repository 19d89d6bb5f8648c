#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace libkavro {

// How the file store reaches what lies below its root. The root is the program's choice and is trusted; below it
// the folder is shared with the user, cleaners and sync tools, so what is found there is outside input:
// - a link is never followed out of the root: folders are entered only when they are real folders (looked at with
//   `symlink_status`); what is written or deleted goes through folders held open (see HeldFolder.h);
// - a folder that cannot be listed is skipped with one WARN line naming it, so one such folder stops nothing.
// Free functions without state; safe on any thread.

struct FoundFile {
    std::filesystem::path path;
    uint64_t size;
    std::filesystem::file_time_type lastWriteTime;
};

// Visits each regular file below `folder` (links are not regular files here), entering real folders only.
// A file whose size or time cannot be read is logged and skipped.
void forEachRegularFile(const std::filesystem::path& folder, const std::function<void(const FoundFile&)>& visit);

} // namespace libkavro
