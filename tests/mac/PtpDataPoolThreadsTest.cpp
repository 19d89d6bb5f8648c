#include "platform/PtpDataPool.h"

#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

namespace data_pool_test {

constexpr size_t MiB = size_t{1} << 20;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// A data phase of `size` bytes filled as a device fills it.
PtpDataPool::Buffer filled(PtpDataPool& pool, size_t size, uint8_t seed) {
    auto buffer = pool.take(size);
    buffer.append(pattern(size, seed));
    return buffer;
}

TEST(PtpDataPoolThreadsTest, ABufferLetGoServesTheNextDataPhaseButOneStillHeldNever) {
    const auto pool = PtpDataPool::create(64 * MiB);
    const uint8_t* first = nullptr;
    {
        auto view = PtpDataPool::share(filled(*pool, 3 * MiB, 1));
        first = view->data();
        EXPECT_EQ(pool->idleCount(), 0u);
    }
    EXPECT_EQ(pool->idleCapacities(), std::vector<size_t>{3 * MiB});

    // Taken again, empty, for a phase it holds whole; the next one, while it is held, gets another.
    auto again = pool->take(2 * MiB);
    EXPECT_EQ(again.bytes().data(), first);
    EXPECT_EQ(again.size(), 0u);
    again.append(pattern(2 * MiB, 2));
    auto other = filled(*pool, 2 * MiB, 3);
    EXPECT_NE(other.bytes().data(), first);
    EXPECT_EQ(again.bytes(), pattern(2 * MiB, 2)) << "a held buffer was written over";

    // Larger than any idle buffer: a fresh one, the idle ones stay.
    { auto dropped = std::move(other); }
    const auto idleBefore = pool->idleCapacities();
    auto larger = filled(*pool, 5 * MiB, 4);
    EXPECT_GE(larger.bytes().capacity(), 5 * MiB);
    EXPECT_EQ(pool->idleCapacities(), idleBefore);
}

TEST(PtpDataPoolThreadsTest, IdleBuffersAreFewAndNoneLargerThanTheRecentObjects) {
    struct Case {
        const char* name;
        std::vector<size_t> objects; // each taken, filled and let go in turn
        std::vector<size_t> idle;
    };
    const std::vector<Case> cases = {
        {"three held at once keep the two largest", {}, {4 * MiB, 6 * MiB}},
        {"small data phases are never pooled", {100, 4096}, {}},
        {"a large buffer goes once the camera sends only smaller files", {2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB}, {}},
    };
    for (const auto& c : cases) {
        const auto pool = PtpDataPool::create(64 * MiB);
        if (c.objects.empty()) {
            std::vector<PtpDataPool::Buffer> held;
            for (size_t size : {2 * MiB, 6 * MiB, 4 * MiB}) held.push_back(filled(*pool, size, 1));
            held.clear();
        } else {
            if (c.objects.front() >= MiB) filled(*pool, 8 * MiB, 1); // an earlier large object, its buffer idle
            for (size_t size : c.objects) filled(*pool, size, 2);
        }
        EXPECT_EQ(pool->idleCapacities(), c.idle) << c.name;
    }
}

TEST(PtpDataPoolThreadsTest, TheDevicesEndFreesIdleBuffersAndThoseStillOutWhenLetGo) {
    auto pool = PtpDataPool::create(64 * MiB);
    { filled(*pool, 2 * MiB, 1); }
    auto out = PtpDataPool::share(filled(*pool, 2 * MiB, 2));
    ASSERT_EQ(pool->idleCount(), 0u); // the idle one was taken again
    { filled(*pool, 3 * MiB, 3); }
    ASSERT_EQ(pool->idleCount(), 1u);
    pool->drain();
    EXPECT_EQ(pool->idleCount(), 0u);
    out.reset();
    EXPECT_EQ(pool->idleCount(), 0u);

    auto outliving = PtpDataPool::share(filled(*pool, 2 * MiB, 4));
    pool.reset(); // the device itself is gone
    EXPECT_EQ(*outliving, pattern(2 * MiB, 4));
    outliving.reset();
}

// Consumers on many threads let their buffers go while others are filled: no buffer is in two hands at once.
TEST(PtpDataPoolThreadsTest, BuffersPassBetweenThreadsWithoutBeingWrittenOver) {
    const auto pool = PtpDataPool::create(64 * MiB);
    std::atomic<int> intact{0};
    constexpr int Threads = 4, Rounds = 12;
    kavro_test::runTogether(Threads, [&](int thread) {
        for (int round = 0; round < Rounds; ++round) {
            const auto seed = static_cast<uint8_t>(thread * Rounds + round);
            const auto view = PtpDataPool::share(filled(*pool, MiB + static_cast<size_t>(round) * 4096, seed));
            intact += *view == pattern(view->size(), seed);
        }
    });
    EXPECT_EQ(intact.load(), Threads * Rounds);
    EXPECT_LE(pool->idleCount(), PtpDataPool::MaxIdle);
}

} // namespace data_pool_test
} // namespace
