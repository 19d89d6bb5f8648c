#include "foundation/LibraryMutex.h"

#ifdef KAVRO_CHECKED_LOCKS

#include <cstdio>
#include <cstdlib>

namespace libkavro {

namespace {

thread_local int heldLocks = 0;

} // namespace

namespace lock_rule {

int heldByThisThread() noexcept { return heldLocks; }

void noteLocked() noexcept { ++heldLocks; }

void noteUnlocked() noexcept { --heldLocks; }

} // namespace lock_rule

void checkNoLibraryLockHeld(const char* where) noexcept {
    if (heldLocks == 0) return;
    // A broken rule is a deadlock waiting for its moment: stop where it is broken, not where it hangs.
    std::fprintf(stderr, "libkavro lock rule broken: %d library lock(s) held during %s\n", heldLocks, where);
    std::fflush(stderr);
    std::abort();
}

} // namespace libkavro

#endif
