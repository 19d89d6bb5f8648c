#include "foundation/LibraryMutex.h"
#include "foundation/Callbacks.h"
#include "foundation/OwnedThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace {

using libkavro::LibraryCondition;
using libkavro::LibraryMutex;

class Answer : public libkavro::ResultCallback {
public:
    void onResult(const libkavro::Result&) override {}
};

// Each place the rule names, reached with a library lock held, ends the process; reached without one, or with only
// the lock a condition waits with, or with an exempt lock, it passes.
TEST(LibraryMutexDeathTest, TheRuleIsCheckedWhereApplicationCodeRunsAndWhereThreadsWait) {
#ifndef KAVRO_CHECKED_LOCKS
    GTEST_SKIP() << "the rule is checked only in builds without NDEBUG";
#else
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::pair<const char*, std::function<void()>> places[] = {
        {"a callback to the application", [] { Answer().success(); }},
        {"a join", [] { libkavro::OwnedThread("joined", [] {}).release(); }},
        {"a wait on a condition",
         [] {
             LibraryMutex other;
             LibraryCondition condition;
             std::unique_lock lock(other);
             condition.wait_for(lock, std::chrono::milliseconds(0));
         }},
    };
    for (const auto& [where, reach] : places) {
        SCOPED_TRACE(where);
        reach(); // without a library lock held
        EXPECT_DEATH(
            {
                LibraryMutex held;
                std::lock_guard lock(held);
                reach();
            },
            std::string("library lock\\(s\\) held during ") + where);
        LibraryMutex exempt(LibraryMutex::exempt("a test's lock held on purpose"));
        std::lock_guard lock(exempt);
        reach();
    }
#endif
}

} // namespace
