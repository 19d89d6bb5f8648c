#include "foundation/ServingThread.h"

#include "foundation/LibraryMutex.h"

#include <cstdio>
#include <cstdlib>

namespace libkavro {

namespace {

// What the innermost mark on this thread names; empty when the thread serves nothing.
thread_local const char* servingAs = nullptr;

} // namespace

ServingThreadMark::ServingThreadMark(const char* what) noexcept : _outer(servingAs) { servingAs = what; }

ServingThreadMark::~ServingThreadMark() { servingAs = _outer; }

bool onServingThread() noexcept { return servingAs != nullptr; }

void checkApplicationDelivery(const char* where) noexcept {
    checkNoLibraryLockHeld(where);
    // Switched with the lock rule, by the library's own build or at run time: a definition of this file's own would
    // leave the check empty wherever it is not repeated.
    if (!servingAs || !lock_rule::checked()) return;
    // Application code that waits there stops the work its own answer needs: stop where the rule is broken.
    std::fprintf(stderr, "libkavro delivery rule broken: %s on %s\n", where, servingAs);
    std::fflush(stderr);
    std::abort();
}

} // namespace libkavro
