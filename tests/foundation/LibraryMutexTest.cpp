#include "foundation/LibraryMutex.h"
#include "foundation/CheckedWait.h"
#include "foundation/OwnedThread.h"
#include "foundation/ServingThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

namespace {

using libkavro::LibraryCondition;
using libkavro::LibraryMutex;
using libkavro::LibraryRecursiveMutex;
namespace lock_rule = libkavro::lock_rule;

// The check as a test needs it, whatever the library's build chose; the build's choice comes back after.
class RuleSwitched {
public:
    explicit RuleSwitched(bool on) { lock_rule::setChecked(on); }
    ~RuleSwitched() { lock_rule::setChecked(_before); }

private:
    const bool _before = lock_rule::checked();
};

const std::pair<const char*, std::function<void()>> places[] = {
    {"a callback to the application", [] { libkavro::checkApplicationDelivery("a callback to the application"); }},
    {"a join", [] { libkavro::OwnedThread("joined", [] {}).release(); }},
    {"a wait on a condition",
     [] {
         LibraryMutex other;
         LibraryCondition condition;
         std::unique_lock lock(other);
         condition.wait_for(lock, std::chrono::milliseconds(0));
     }},
    {"a wait for another thread's result",
     [] {
         std::promise<int> answer;
         answer.set_value(1);
         libkavro::checkedGet(answer.get_future());
     }},
};

// Each place the rule names, reached with a library lock held (plain, or recursive at any level), ends the process;
// reached without one, or with only the lock a condition waits with, or with an exempt lock, it passes.
TEST(LibraryMutexDeathTest, TheRuleIsCheckedWhereApplicationCodeRunsAndWhereThreadsWait) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const RuleSwitched checked(true);
    for (const auto& [where, reach] : places) {
        SCOPED_TRACE(where);
        reach(); // without a library lock held
        const std::string expected = std::string("library lock\\(s\\) held during ") + where;
        EXPECT_DEATH(
            {
                LibraryMutex held;
                std::lock_guard lock(held);
                reach();
            },
            expected);
        EXPECT_DEATH(
            {
                LibraryRecursiveMutex held;
                std::lock_guard outer(held);
                { std::lock_guard inner(held); }
                reach();
            },
            expected);
        LibraryMutex exempt(LibraryMutex::exempt("a test's lock held on purpose"));
        LibraryRecursiveMutex exemptRecursive(LibraryRecursiveMutex::exempt("a test's lock held on purpose"));
        std::lock_guard lock(exempt);
        std::lock_guard recursive(exemptRecursive);
        reach();
    }
}

// Switched off (the library's optimised builds), a broken rule is counted but ends nothing.
TEST(LibraryMutexTest, theCountIsKeptInEveryBuildAndTheCheckSwitchesAtRunTime) {
    const RuleSwitched unchecked(false);
    LibraryRecursiveMutex recursive;
    LibraryMutex plain;
    {
        std::lock_guard outer(recursive);
        std::lock_guard inner(recursive);
        std::unique_lock lock(plain);
        EXPECT_EQ(lock_rule::heldByThisThread(), 3);
        for (const auto& [where, reach] : places) reach();
    }
    EXPECT_EQ(lock_rule::heldByThisThread(), 0);
}

} // namespace
