/*
 * Checks when a scope guard runs its cleanup: once at the end of its scope, by normal exit or
 * exception, and not at all after a release. Ownership can pass on by move or be shared, and the
 * cleanup then waits for the last owner.
 */
#include "foundation/ScopeGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

TEST(ScopeGuardTest, RunsOnceHoweverTheScopeIsLeft) {
    int runs = 0;
    {
        zun::ScopeGuard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);

    // Unwinding destroys the guard before the handler is entered, so the count is already up.
    try {
        zun::ScopeGuard guard([&] { ++runs; });
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);

    { zun::ScopeGuard guard(nullptr); }
    EXPECT_EQ(runs, 2);
}

TEST(ScopeGuardTest, ReleasedGuardRunsNothing) {
    int runs = 0;
    {
        zun::ScopeGuard guard([&] { ++runs; });
        guard.release();
        // A second release must be harmless.
        guard.release();
    }
    EXPECT_EQ(runs, 0);
}

TEST(ScopeGuardTest, MovedGuardRunsOnlyWhenTheNewOwnerEnds) {
    int runs = 0;
    std::unique_ptr<zun::ScopeGuard> second;
    {
        zun::ScopeGuard first([&] { ++runs; });
        second = std::make_unique<zun::ScopeGuard>(std::move(first));
    }
    // The moved-from guard has ended by now without running anything.
    EXPECT_EQ(runs, 0);
    second.reset();
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuardTest, SharedGuardRunsWhenTheLastOwnerLetsGo) {
    int runs = 0;
    auto first = std::make_shared<zun::ScopeGuard>([&] { ++runs; });
    auto second = first;
    first.reset();
    EXPECT_EQ(runs, 0);
    second.reset();
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuardDeathTest, ThrowingCleanupEndsTheProgram) {
    // The cleanup throws while the guard is being destroyed, in the child process of the death
    // test.
    EXPECT_DEATH({ zun::ScopeGuard guard([] { throw std::runtime_error("cleanup failed"); }); }, "");
}

} // namespace
