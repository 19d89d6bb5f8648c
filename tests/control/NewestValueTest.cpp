#include "control/NewestValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

using libkavro::NewestValue;

namespace {

// Answers arriving out of order: an older read's answer is dropped once a newer one was accepted, also when the
// newer one brought nothing to apply.
TEST(NewestValueTest, AnOlderAnswerNeverLandsAfterANewerOne) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, std::optional<uint32_t>>> answers; // ticket, value read
        std::vector<bool> accepted;
        std::vector<uint32_t> applied;
    };
    const std::vector<Case> cases = {
        {"in order", {{1, 10}, {2, 20}}, {true, true}, {10, 20}},
        {"the older last", {{2, 20}, {1, 10}}, {true, false}, {20}},
        {"the newer read failed", {{2, std::nullopt}, {1, 10}}, {true, false}, {}},
        {"the same ticket again", {{1, 10}, {1, 11}}, {true, true}, {10, 11}},
    };
    for (const auto& c : cases) {
        NewestValue order;
        std::vector<uint32_t> applied;
        std::vector<bool> accepted;
        for (const auto& answer : c.answers) {
            const auto value = answer.second;
            accepted.push_back(order.offer(
                answer.first, [value] { return value; }, [&](uint32_t v) { applied.push_back(v); }));
        }
        EXPECT_EQ(accepted, c.accepted) << c.what;
        EXPECT_EQ(applied, c.applied) << c.what;
    }
}

// The thread already applying takes what was accepted meanwhile (here offered from inside its own apply, as another
// thread would while it waits), and one whose apply threw leaves the turn to the next answer.
TEST(NewestValueTest, OneThreadAppliesTheNewestAcceptedMeanwhile) {
    NewestValue order;
    std::vector<uint32_t> applied;
    const auto read = [](uint32_t value) { return [value] { return std::optional<uint32_t>(value); }; };
    std::function<void(uint32_t)> apply = [&](uint32_t value) {
        applied.push_back(value);
        if (value == 10) {
            // Both accepted while 10 is applied; only the newest is applied after it, by this same turn.
            EXPECT_TRUE(order.offer(order.ask(), read(20), apply));
            EXPECT_TRUE(order.offer(order.ask(), read(30), apply));
            EXPECT_EQ(applied, std::vector<uint32_t>{10});
        }
    };
    EXPECT_TRUE(order.offer(order.ask(), read(10), apply));
    EXPECT_EQ(applied, (std::vector<uint32_t>{10, 30}));

    EXPECT_THROW(order.offer(order.ask(), read(40), [](uint32_t) { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_TRUE(order.offer(order.ask(), read(50), apply));
    EXPECT_EQ(applied, (std::vector<uint32_t>{10, 30, 50}));
}

} // namespace
