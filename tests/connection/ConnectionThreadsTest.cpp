#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "connection/IPPTConnectionServiceImpl.h"

using namespace libkavro;

namespace {

// Transactions run on the task-queue worker and on the application's threads at once: every id and every
// count must be handed out exactly once, in the usual numbering.
TEST(ConnectionThreadsTest, HandsOutEachTransactionIdAndCountOnce) {
    auto connection = std::make_shared<IPPTConnectionServiceImpl>(Dependencies{});
    constexpr int Threads = 4;
    constexpr int PerThread = 2000;
    std::vector<std::vector<uint32_t>> ids(Threads), counts(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                ids[t].push_back(connection->getNextTransactionId());
                counts[t].push_back(connection->incrementOperationCount("GetDevicePropValue.d610"));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (auto* drawn : {&ids, &counts}) {
        std::vector<uint32_t> all;
        for (const auto& part : *drawn) all.insert(all.end(), part.begin(), part.end());
        std::sort(all.begin(), all.end());
        std::vector<uint32_t> expected(Threads * PerThread);
        std::iota(expected.begin(), expected.end(), drawn == &ids ? 0u : 1u); // ids from 0, counts from 1
        EXPECT_EQ(all, expected);
    }
    EXPECT_EQ(connection->incrementOperationCount("GetDeviceInfo"), 1u);
}

} // namespace
