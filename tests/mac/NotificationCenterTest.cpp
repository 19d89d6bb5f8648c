/*
 * Has callbacks append to a vector local to the test, then compares it after a post to see which
 * observers ran and in what order. The callbacks run before postNotificationName returns, so the
 * comparison needs no waiting. One test covers the name and object filters; the other changes the
 * observer list from inside a callback.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An empty name or null object in addObserver matches anything. "ready" from &source therefore
// reaches all four observers, while "gone" from a null object reaches only the one with no filter.
TEST(NotificationCenterTest, ObserversMatchByNameAndObjectInTheOrderAdded) {
    NSNotificationCenter center;
    int source = 0;
    int other = 0;
    std::vector<std::string> seen;
    center.addObserver("ready", &source, [&](const NSNotification& n) { seen.push_back("ready+source:" + n.name); });
    center.addObserver(std::nullopt, &source, [&](const NSNotification& n) { seen.push_back("any+source:" + n.name); });
    center.addObserver("ready", nullptr, [&](const NSNotification& n) { seen.push_back("ready+any:" + n.name); });
    center.addObserver(std::nullopt, nullptr, [&](const NSNotification& n) {
        // any_cast throws unless the payload is exactly an int, so a post to this center has to
        // carry one, like the 7 below.
        seen.push_back("all:" + n.name + ":" + std::to_string(std::any_cast<int>(n.userInfo)));
    });

    const struct {
        std::string name;
        const void* object;
        std::vector<std::string> expected;
    } cases[] = {
        {"ready", &source, {"ready+source:ready", "any+source:ready", "ready+any:ready", "all:ready:7"}},
        {"ready", &other, {"ready+any:ready", "all:ready:7"}},
        {"gone", &source, {"any+source:gone", "all:gone:7"}},
        {"gone", nullptr, {"all:gone:7"}},
    };
    for (const auto& c : cases) {
        seen.clear();
        center.postNotificationName(c.name, c.object, 7);
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAgainEvenDuringADelivery) {
    NSNotificationCenter center;
    std::vector<std::string> seen;
    NSNotificationCenter::ObserverId second = 0;
    // Both ids are captured by reference because neither has its final value yet; they are read
    // only once a post runs the callback.
    NSNotificationCenter::ObserverId first = center.addObserver("tick", nullptr, [&](const NSNotification&) {
        seen.push_back("first");
        center.removeObserver(first); // itself
        center.removeObserver(second);
        center.addObserver("tick", nullptr, [&](const NSNotification&) { seen.push_back("added"); });
    });
    second = center.addObserver("tick", nullptr, [&](const NSNotification&) { seen.push_back("second"); });

    center.postNotificationName("tick", nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"first"}) << "an observer added during a delivery waits for the next";
    center.postNotificationName("tick", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "added"}));
    center.removeObserver(12345); // unknown: nothing happens
}

} // namespace
