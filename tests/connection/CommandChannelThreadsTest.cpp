#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/PtpIpRig.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

// Transactions sent from several threads at once, as the queue's worker and a disconnect on its caller's thread do:
// each gets its own answer, and within the session the camera sees the ids in order (it refuses any other).
TEST(CommandChannelThreadsTest, TransactionsFromSeveralThreadsEachGetTheirOwnAnswer) {
    PtpIpRig rig;
    ASSERT_EQ(rig.connect(), "");
    ASSERT_EQ(rig.operation(IPPTOpCode::OpenSession, {1046})->executeTyped()->status, QCommandResult::Status::SUCCESS);
    const auto expected = rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(expected->status, QCommandResult::Status::SUCCESS);
    ASSERT_TRUE(expected->getSucceededData() && !expected->getSucceededData()->empty());

    constexpr int Threads = 4;
    constexpr int Each = 50;
    std::vector<std::future<int>> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.push_back(std::async(std::launch::async, [&rig, &expected] {
            int matching = 0;
            for (int i = 0; i < Each; ++i) {
                const auto result = rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped();
                matching += result->status == QCommandResult::Status::SUCCESS &&
                            result->getSucceededData() == expected->getSucceededData();
            }
            return matching;
        }));
    }
    for (auto& sender : senders) {
        ASSERT_EQ(sender.wait_for(WaitLimit), std::future_status::ready) << "a transaction waits for an answer";
        EXPECT_EQ(sender.get(), Each);
    }
}

} // namespace
