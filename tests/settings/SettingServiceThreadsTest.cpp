// The setting service across threads: a camera lost while reads and writes wait, blocking forms, and the cache
// and bounds touched from several threads at once.
#include "queue/QueueServiceImpl.h"
#include "settings/ExposureTimes.h"
#include "support/SettingRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;

// A gate on the next transaction of `operation`.
std::shared_ptr<simcam::Gate> gateOn(SettingRig& rig, uint16_t operation) {
    auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault fault;
    fault.gate = gate;
    rig.camera->injectFault(operation, fault);
    return gate;
}

// Holds the camera at `operation` while `start` runs, reports the camera lost, then lets the camera go on.
void loseCameraDuring(SettingRig& rig, uint16_t operation, const std::function<void()>& start) {
    const auto gate = gateOn(rig, operation);
    start();
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    // The loss waits for the transaction in flight, so it runs beside the gate.
    std::jthread loss([&] { rig.connection->disconnectOnConnectionLoss(); });
    gate->open();
}

// True when the waiter got exactly one answer: the first within the limit, and no second shortly after.
void expectOneAnswer(ResultWaiter& waiter) {
    ASSERT_TRUE(waiter.wait(WaitLimit));
    EXPECT_FALSE(waiter.waitForCount(2, std::chrono::milliseconds(200)));
    EXPECT_EQ(waiter.count(), 1u);
}

TEST(SettingServiceThreads, ALossBetweenTheStepsOfACoupledWriteAnswersOnce) {
    struct Case {
        std::string name;
        uint16_t program;
        SettingValue value;
        uint16_t heldOperation;
    };
    for (const auto& c : std::vector<Case>{
             {"AUTO held at the program write", 1, EXPOSURE_TIME_AUTO, 0x1016},
             {"AUTO held at the program read", 1, EXPOSURE_TIME_AUTO, 0x1014},
             {"a fixed time held at the program write", 3, lookupExposureValue(CameraModel::KAVRO_TRODA, 512), 0x1016},
             {"a fixed aperture held at the program read", 2, APERTURE_F_5_6, 0x1014},
         }) {
        SCOPED_TRACE(c.name);
        SettingRig rig;
        rig.addStandardProperties(c.program);
        rig.connect();
        const auto waiter = std::make_shared<ResultWaiter>();
        loseCameraDuring(rig, c.heldOperation, [&] { rig.service->setSetting(c.value, Priority::NORMAL, waiter); });
        expectOneAnswer(*waiter);
    }
}

TEST(SettingServiceThreads, BlockingFormsReturnWhenTheCameraIsLost) {
    {
        SettingRig rig;
        rig.addStandardProperties();
        rig.connect();
        std::future<Result> written;
        loseCameraDuring(rig, 0x1016, [&] {
            written = std::async(std::launch::async,
                                 [&] { return rig.service->setSettingBlocking(SENSITIVITY_400, Priority::HIGH); });
        });
        EXPECT_EQ(written.wait_for(WaitLimit), std::future_status::ready);
    }
    {
        SettingRig rig;
        rig.addStandardProperties();
        rig.connect();
        std::future<void> prepared;
        loseCameraDuring(rig, 0x1014, [&] {
            prepared = std::async(std::launch::async, [&] { rig.service->prepareCacheForMandatorySettings(); });
        });
        EXPECT_EQ(prepared.wait_for(WaitLimit), std::future_status::ready);
    }
}

TEST(SettingServiceThreads, ABlockingWriteOnTheQueuesWorkerRefusesInsteadOfWaiting) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    ASSERT_EQ(rig.read(SettingType::SENSITIVITY).code, ResultCode::SUCCESS); // the service has seen its worker
    const auto queue = rig.connection->getQueueService();
    std::promise<Result> onWorker;
    queue->getQHandler()->add(queue->createSynchronousQTask(
        [&] {
            onWorker.set_value(rig.service->setSettingBlocking(SENSITIVITY_400, Priority::HIGH));
            return SynchronousQTask::Result::SUCCESS;
        },
        Priority::NORMAL, QTask::Tag::NONE));
    auto answer = onWorker.get_future();
    ASSERT_EQ(answer.wait_for(WaitLimit), std::future_status::ready);
    EXPECT_EQ(answer.get().code, ResultCode::OPERATION_FAILED);
}

TEST(SettingServiceThreads, ReadsWritesAndBoundResetsFromFourThreads) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    std::atomic<int> answered{0};
    runTogether(4, [&](int thread) {
        for (int i = 0; i < 10; ++i) {
            Result result(ResultCode::UNKNOWN_ERROR);
            switch (thread) {
            case 0: result = rig.read(SettingType::EXPOSURE_TIME); break;
            case 1: result = rig.write(i % 2 ? SENSITIVITY_100 : SENSITIVITY_400); break;
            case 2: result = rig.read(SettingType::SENSITIVITY); break;
            default:
                rig.service->resetExposureTimeConstraint(i % 2 == 0);
                rig.service->removeCachedSetting(SettingType::SENSITIVITY);
                result = rig.read(SettingType::EXPOSURE_PROGRAM);
            }
            EXPECT_EQ(result.code, ResultCode::SUCCESS) << result;
            ++answered;
        }
    });
    EXPECT_EQ(answered.load(), 40);
}

} // namespace
} // namespace kavro_test
