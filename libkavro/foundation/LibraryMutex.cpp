#include "foundation/LibraryMutex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace libkavro {

namespace {

thread_local int heldLocks = 0;

// Set by the library's own build (its unoptimised types), never by an includer: the layout does not depend on it.
#ifdef KAVRO_CHECKED_LOCKS
constexpr bool CheckedFromTheStart = true;
#else
constexpr bool CheckedFromTheStart = false;
#endif

std::atomic<bool> checking{CheckedFromTheStart};

} // namespace

namespace lock_rule {

int heldByThisThread() noexcept { return heldLocks; }

void noteLocked() noexcept { ++heldLocks; }

void noteUnlocked() noexcept { --heldLocks; }

bool checked() noexcept { return checking.load(std::memory_order_relaxed); }

void setChecked(bool on) noexcept { checking.store(on, std::memory_order_relaxed); }

} // namespace lock_rule

void checkNoLibraryLockHeld(const char* where) noexcept {
    if (heldLocks == 0 || !lock_rule::checked()) return;
    // A broken rule is a deadlock waiting for its moment: stop where it is broken, not where it hangs.
    std::fprintf(stderr, "libkavro lock rule broken: %d library lock(s) held during %s\n", heldLocks, where);
    std::fflush(stderr);
    std::abort();
}

} // namespace libkavro
