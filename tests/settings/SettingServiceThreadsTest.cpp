// The setting service across threads: a camera lost while reads and writes wait, blocking forms, and the cache
// and bounds touched from several threads at once.
#include "queue/engine/QueueServiceImpl.h"
#include "settings/ExposureProgramSettingHandler.h"
#include "settings/ExposureTimes.h"
#include "support/LogCapture.h"
#include "support/SettingRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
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

// A running transaction is never interrupted: a cancel, or the queue's end after a loss, that lands while the camera
// holds a write's only transaction cannot undo the write, so the caller hears SUCCESS and the camera has the value.
TEST(SettingServiceThreads, AWriteTheCameraHeldWhenCancelledAnswersWhatTheCameraDid) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "the camera lost");
        SettingRig rig;
        rig.addStandardProperties();
        rig.connect();
        const auto waiter = std::make_shared<ResultWaiter>();
        std::shared_ptr<Task> task;
        const auto write = [&] { task = rig.service->setSetting(SENSITIVITY_400, Priority::NORMAL, waiter); };
        if (cancel) {
            const auto gate = gateOn(rig, 0x1016);
            write();
            ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
            ASSERT_TRUE(task);
            task->cancel();
            gate->open();
        } else {
            loseCameraDuring(rig, 0x1016, write);
        }
        expectOneAnswer(*waiter);
        EXPECT_EQ(waiter->wait()->code, ResultCode::SUCCESS);
        EXPECT_EQ(std::get<uint64_t>(rig.camera->snapshot().properties.at(0x500F).current.value), 400u);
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

// Each blocking form, run on the queue's worker as the service's very first call, refuses at once with one
// ERROR line naming it, instead of waiting for the worker it holds.
TEST(SettingServiceThreads, BlockingFormsOnTheQueuesWorkerRefuseFromTheFirstCall) {
    struct Case {
        const char* name;
        std::function<ResultCode(SettingServiceImpl&)> call;
        ResultCode code;
        std::string line;
    };
    const std::vector<Case> cases{
        {"setSettingBlocking",
         [](SettingServiceImpl& service) { return service.setSettingBlocking(SENSITIVITY_400, Priority::HIGH).code; },
         ResultCode::OPERATION_FAILED, "SettingServiceImpl: setSettingBlocking cannot wait on the task queue's worker"},
        {"prepareCacheForMandatorySettings",
         [](SettingServiceImpl& service) {
             service.prepareCacheForMandatorySettings();
             return ResultCode::SUCCESS;
         },
         ResultCode::SUCCESS,
         "SettingServiceImpl: prepareCacheForMandatorySettings cannot wait on the task queue's worker"},
        {"loadSetting",
         [](SettingServiceImpl& service) {
             return loadSetting(SettingType::SENSITIVITY, service) == UNKNOWN ? ResultCode::OPERATION_FAILED
                                                                              : ResultCode::SUCCESS;
         },
         ResultCode::OPERATION_FAILED,
         "Could not fetch setting for liveview exposure values: loadSetting cannot wait on the task queue's worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingRig rig;
        rig.addStandardProperties();
        rig.connect();
        ScopedLogCapture log;
        const auto queue = rig.connection->getQueueService();
        std::promise<ResultCode> onWorker;
        queue->getQHandler()->add(queue->createSynchronousQTask(
            [&] {
                onWorker.set_value(c.call(*rig.service));
                return SynchronousQTask::Result::SUCCESS;
            },
            Priority::NORMAL, QTask::Tag::NONE));
        auto answer = onWorker.get_future();
        ASSERT_EQ(answer.wait_for(WaitLimit), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.code);
        std::vector<LogLine> errors;
        for (const auto& line : log.takeLines()) {
            if (line.level == LogLevel::ERROR) errors.push_back(line);
        }
        EXPECT_EQ(errors, (std::vector<LogLine>{{LogLevel::ERROR, DefaultLogTag, c.line}}));
    }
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

TEST(SettingServiceThreads, ACopyrightCallAnswersOnceWhenTheCameraIsLostMidWay) {
    // Held at the first read (the second is still to come) or at the second write (the first went through).
    struct Case {
        uint16_t held;
        std::optional<CopyrightInfo> write;
    };
    for (const auto& c : std::vector<Case>{{0x1015, std::nullopt}, {0x1016, CopyrightInfo{"N", "A"}}}) {
        SCOPED_TRACE(c.held);
        SettingRig rig;
        rig.camera->addProperty(textProperty(0x501F, "Name"));
        rig.camera->addProperty(textProperty(0x501E, "Artist"));
        rig.connect();
        if (c.write) rig.camera->injectFault(c.held, simcam::Fault{});
        const auto waiter = std::make_shared<ResultWaiter>();
        const auto gate = gateOn(rig, c.held);
        if (c.write) {
            rig.service->setCopyrightInfo(*c.write, waiter);
        } else {
            rig.service->getCopyrightInfo(waiter);
        }
        ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
        {
            // The loss is under way (it waits for the transaction in flight) before the camera goes on: the
            // connection has left CONNECTED, for good.
            std::jthread loss([&] { rig.connection->disconnectOnConnectionLoss(); });
            EXPECT_TRUE(waitUntil([&] { return rig.connection->getConnectionState() != ConnectionState::CONNECTED; }));
            gate->open();
        }
        expectOneAnswer(*waiter);
    }
}

// On a connection that has gone every call answers once, OPERATION_FAILED, before it returns.
TEST(SettingServiceThreads, EveryCallOnAGoneConnectionAnswersOnceAtOnce) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.camera->addProperty(textProperty(0x501F, "Name"));
    rig.camera->addProperty(textProperty(0x501E, "Artist"));
    rig.connect();
    rig.connection->disconnectOnConnectionLoss();
    const std::vector<std::pair<std::string, std::function<void(const std::shared_ptr<ResultWaiter>&)>>> calls{
        {"getSetting", [&](const auto& w) { rig.service->getSetting(SettingType::SENSITIVITY, Priority::HIGH, w); }},
        {"setSetting", [&](const auto& w) { rig.service->setSetting(SENSITIVITY_400, Priority::HIGH, w); }},
        {"getCopyrightInfo", [&](const auto& w) { rig.service->getCopyrightInfo(w); }},
        {"setCopyrightInfo",
         [&](const auto& w) {
             rig.service->setCopyrightInfo(CopyrightInfo{"N", "A"}, w);
         }},
    };
    for (const auto& [name, call] : calls) {
        const auto waiter = std::make_shared<ResultWaiter>();
        call(waiter);
        EXPECT_EQ(waiter->count(), 1u) << name;
        EXPECT_EQ(waiter->wait(std::chrono::milliseconds(0)).value_or(Result(ResultCode::SUCCESS)).code,
                  ResultCode::OPERATION_FAILED)
            << name;
    }
}

TEST(SettingServiceThreads, LiveExposureRegisteredUpdatedAndCopiedFromFourThreads) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.camera->addProperty(enumProperty(0xD610, simcam::dt::UINT32, 400, {400}));
    rig.connect();
    const long owners = rig.service.use_count();
    runTogether(4, [&](int thread) {
        for (int i = 0; i < 200; ++i) {
            switch (thread) {
            case 0: rig.service->registerLiveExposurePropertyForUpdate(i % 2 ? 0xD610 : 0x5010); break;
            case 1: rig.service->registerLiveExposurePropertyForUpdate(0x1234); break;
            case 2: rig.service->updateLiveExposureData(); break;
            default: {
                const auto copy = rig.service->getLiveExposureData();
                if (copy.sensitivity) {
                    EXPECT_EQ(copy.sensitivity->value, SENSITIVITY_400);
                }
            }
            }
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(ownersOnceSettled(*rig.connection, rig.service), owners);
}

} // namespace
} // namespace kavro_test
