#pragma once

#include "support/RaceTime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavro_test {

// What a race for one name came to.
struct NameRace {
    uint64_t placed = 0; // files the other party put at the name
    uint64_t lost = 0;   // of those, deleted by the code under test
    uint64_t rounds = 0; // times the code under test made its own file at the name and dropped it
    int racerError = 0;  // the errno that stopped the racer early, if any
};

// Another party (a user, a sync tool) working on `name` in `folder` while the code under test makes a file of its
// own there and drops it again (`makeAndDrop`, called in a loop for `raceTime()`): over and over it takes away what
// is at the name and puts a new file of its own there by one rename, which may land between the code's look at the
// name and its delete. `makeAndDrop` answers whether it made its file at the name this time. Each of its files is held
// open, so one unlinked by anyone but itself shows as a file with no link left before it replaces it.
inline NameRace raceForName(const std::filesystem::path& folder, const std::string& name,
                            const std::function<bool()>& makeAndDrop) {
    NameRace race;
    std::atomic<bool> stop{false};
    const std::string at = (folder / name).string();
    const std::string taken = (folder / "racer.taken").string();
    const std::string fresh = (folder / "racer.fresh").string();
    std::thread other([&] {
        int live = -1; // the racer's file last put at the name
        const auto judgeLive = [&] {
            struct stat status {};
            if (live >= 0 && ::fstat(live, &status) == 0 && status.st_nlink == 0) ++race.lost;
            if (live >= 0) ::close(live);
            live = -1;
        };
        while (!stop.load()) {
            judgeLive();
            // The name emptied, so that the code under test may take it; what was there goes aside whole.
            if (::rename(at.c_str(), taken.c_str()) != 0 && errno != ENOENT) break;
            ::unlink(fresh.c_str());
            const int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (made < 0) break;
            live = made;
            // Whatever the code made meanwhile is replaced in one step: the racer's act, not the code's.
            if (::rename(fresh.c_str(), at.c_str()) != 0) break;
            ++race.placed;
        }
        if (!stop.load()) race.racerError = errno;
        judgeLive();
    });
    const auto end = std::chrono::steady_clock::now() + raceTime();
    while (std::chrono::steady_clock::now() < end) {
        if (makeAndDrop()) ++race.rounds;
    }
    stop = true;
    other.join();
    return race;
}

} // namespace kavro_test
