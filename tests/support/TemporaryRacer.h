#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kavro_test {

// What a racer over temporary names came to.
struct OverTemporaries {
    uint64_t placed = 0; // files of its own it renamed over a temporary name
    int error = 0;       // the errno that stopped it early, if any
};

// Every file of the racer's begins so: what a load or a capture must never answer, nor move to an image's name.
inline constexpr std::string_view OthersMark = "the other process's own file";

// Whether `name` ends in one of `suffixes`, perhaps followed by the ".<digits>" of a free name.
inline bool hasTemporarySuffix(std::string_view name, const std::vector<std::string>& suffixes) {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size() &&
        name.find_first_not_of("0123456789", dot + 1) == std::string_view::npos) {
        name = name.substr(0, dot);
    }
    for (const std::string& suffix : suffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    }
    return false;
}

// A user's second process (run it in a `RacerProcess<OverTemporaries>`) that, turn after turn, lists `folders` and
// renames a new file of its own over each entry whose name is temporary (see `hasTemporarySuffix`): the claimed
// file or the ".tmp" a download writes, taken from under it between its claim and its rename.
//
// - Raw calls alone (`getdents64`, `openat`, `renameat`): no allocation after the fork.
// - It races every other temporary file it meets, and leaves the others alone.
// - It never replaces a file of its own (one it put back at a name finds it there) and puts a file at a free name
//   only with RENAME_NOREPLACE, so each of its files that is gone at the end was deleted by someone else: count them
//   with `othersFilesBelow` and compare with `placed`.
class TemporaryRacer {
public:
    TemporaryRacer(const std::vector<std::filesystem::path>& folders, std::vector<std::string> suffixes)
        : _suffixes(std::move(suffixes)) {
        for (const auto& folder : folders) _folders.push_back(folder.string());
    }

    bool operator()(OverTemporaries& tally) {
        _metThisTurnCount = 0;
        bool going = true;
        for (const std::string& folder : _folders) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue; // exchanged or not made yet: the next turn looks again
            going = _overEach(fd, tally);
            ::close(fd);
            if (!going) break;
        }
        std::memcpy(_metBefore, _metThisTurn, sizeof _metBefore);
        _metBeforeCount = _metThisTurnCount;
        return going;
    }

private:
    struct Entry { // the kernel's linux_dirent64
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    static constexpr size_t MaxOwn = 4096;
    static constexpr const char* Fresh = "other.fresh";

    bool _overEach(int folder, OverTemporaries& tally) {
        alignas(8) char listing[16384];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, folder, listing, sizeof listing);
            if (got <= 0) return true;
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const Entry*>(listing + at);
                at += entry->length;
                const std::string_view name(entry->name);
                if (name.starts_with("other.") || !hasTemporarySuffix(name, _suffixes)) continue;
                if (_isOwn(static_cast<ino_t>(entry->inode)) || _spares(entry->inode)) continue;
                if (!_placeOver(folder, entry->name, tally)) return false;
            }
        }
    }

    // Puts a new file of its own at `name`, over what is there unless that is its own.
    bool _placeOver(int folder, const char* name, OverTemporaries& tally) {
        if (_count == MaxOwn) return true;
        struct stat found {};
        const bool empty = ::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0;
        if (!empty && _isOwn(found.st_ino)) return true;
        ::unlinkat(folder, Fresh, 0); // one of its own a rename never placed
        const int made = ::openat(folder, Fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made < 0) {
            tally.error = errno;
            return false;
        }
        char text[64];
        std::memcpy(text, OthersMark.data(), OthersMark.size());
        const size_t length = OthersMark.size() + numberText(tally.placed, text + OthersMark.size());
        const bool written = ::write(made, text, length) == static_cast<ssize_t>(length) && ::fstat(made, &found) == 0;
        ::close(made);
        if (!written) {
            tally.error = errno;
            return false;
        }
        const int placed = empty ? ::renameat2(folder, Fresh, folder, name, RENAME_NOREPLACE)
                                 : ::renameat(folder, Fresh, folder, name);
        if (placed != 0) return true; // taken or gone meanwhile: left for the next turn
        _own[_count++] = found.st_ino;
        ++tally.placed;
        return true;
    }

    // Every other file met is left alone for as long as it is met: so that some downloads end as they would without
    // the racer, and the rest are met at any point of their way. A file is new when the turn before did not list it
    // (a file system reuses a deleted file's inode at once, so the inode alone does not tell).
    bool _spares(uint64_t inode) {
        bool spared = true;
        bool known = false;
        for (size_t index = 0; index < _metBeforeCount && !known; ++index) {
            known = _metBefore[index].inode == inode;
            if (known) spared = _metBefore[index].spared;
        }
        if (!known) spared = _spareNext = !_spareNext;
        if (_metThisTurnCount < MaxMet) _metThisTurn[_metThisTurnCount++] = {inode, spared};
        return spared;
    }

    bool _isOwn(ino_t inode) const {
        for (size_t index = 0; index < _count; ++index) {
            if (_own[index] == inode) return true;
        }
        return false;
    }

    static size_t numberText(uint64_t number, char* out) {
        char digits[24];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        out[0] = ' ';
        for (size_t index = 0; index < count; ++index) out[1 + index] = digits[count - 1 - index];
        return count + 1;
    }

    std::vector<std::string> _folders;
    std::vector<std::string> _suffixes;
    ino_t _own[MaxOwn] = {};
    size_t _count = 0;
    struct Met {
        uint64_t inode;
        bool spared;
    };
    static constexpr size_t MaxMet = 256;
    Met _metBefore[MaxMet] = {}; // the temporary files the last turn listed
    size_t _metBeforeCount = 0;
    Met _metThisTurn[MaxMet] = {}; // and this turn's so far
    size_t _metThisTurnCount = 0;
    bool _spareNext = true;
};

// The racer's files below `folder` (links not followed), by path.
inline std::vector<std::filesystem::path> othersFilesBelow(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string head(OthersMark.size(), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        if (in.gcount() == static_cast<std::streamsize>(head.size()) && head == OthersMark) found.push_back(it->path());
    }
    return found;
}

} // namespace kavro_test
