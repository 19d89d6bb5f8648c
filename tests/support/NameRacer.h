#pragma once

#include "support/RaceTime.h"
#include "support/RacerProcess.h"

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
// open, so one unlinked by anyone but itself shows as a file with no link left before it replaces it. `by` says
// whether the other party is a thread of the test or a second process.
inline NameRace raceForName(const std::filesystem::path& folder, const std::string& name,
                            const std::function<bool()>& makeAndDrop, Racer by = Racer::Thread) {
    const std::string at = (folder / name).string();
    const std::string taken = (folder / "racer.taken").string();
    const std::string fresh = (folder / "racer.fresh").string();
    // One turn of the racer in raw calls alone, so that a forked child may run it too.
    int live = -1; // the racer's file last put at the name
    const auto judgeLive = [&live](NameRace& race) {
        struct stat status {};
        if (live >= 0 && ::fstat(live, &status) == 0 && status.st_nlink == 0) ++race.lost;
        if (live >= 0) ::close(live);
        live = -1;
    };
    const auto turn = [&](NameRace& race) {
        judgeLive(race);
        // The name emptied, so that the code under test may take it; what was there goes aside whole.
        if (::rename(at.c_str(), taken.c_str()) != 0 && errno != ENOENT) return false;
        ::unlink(fresh.c_str());
        const int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made < 0) return false;
        live = made;
        // Whatever the code made meanwhile is replaced in one step: the racer's act, not the code's.
        if (::rename(fresh.c_str(), at.c_str()) != 0) return false;
        ++race.placed;
        return true;
    };
    const auto raceFor = [&] {
        uint64_t rounds = 0;
        const auto end = std::chrono::steady_clock::now() + raceTime();
        // A racer on a loaded machine may keep the name for whole time slices: the code goes on until it has made
        // its file there once, within a bound.
        const auto latest = end + 10 * raceTime();
        while (std::chrono::steady_clock::now() < end || (rounds == 0 && std::chrono::steady_clock::now() < latest)) {
            if (makeAndDrop()) ++rounds;
        }
        return rounds;
    };
    NameRace race;
    if (by == Racer::Process) {
        RacerProcess<NameRace> other([&](NameRace& tally) {
            if (turn(tally)) return true;
            tally.racerError = errno;
            judgeLive(tally);
            return false;
        });
        const uint64_t rounds = raceFor();
        if (const auto tally = other.stop()) {
            race = *tally;
        } else {
            race.racerError = ECHILD; // the child died: its tally is lost, so the row cannot pass
        }
        race.rounds = rounds;
        return race;
    }
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load() && turn(race)) {
        }
        if (!stop.load()) race.racerError = errno;
        judgeLive(race);
    });
    race.rounds = raceFor();
    stop = true;
    other.join();
    return race;
}

} // namespace kavro_test
