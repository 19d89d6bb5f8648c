// The setting service's other forms: blocking and promise operations, the result callback they wait on, the
// early answers, change events and database questions.
#include "queue/engine/QueueServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "support/LineDrain.h"
#include "support/SettingRig.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;

// Exercises the setting service through its blocking, promise and callback forms, and the result
// callback with its futures. Most tests connect a SettingRig, call its service and compare
// answers, logged warnings, camera operations or events. One drops the task queue first and
// expects immediate failures; another runs a bare subclass of the service that can only decline.
// Answers and events may arrive from elsewhere, so tests wait for them before they count or
// compare.
TEST(InternalResultCallback, EachAnswerFulfilsAPromiseOfItsOwn) {
    std::vector<ResultCode> forwarded;
    InternalResultCallback callback([&](const Result& result) { forwarded.push_back(result.code); });
    // Takes the future of the first promise before any answer exists.
    auto first = callback.getResult();
    EXPECT_THROW(
        {
            try {
                // No answer has come yet, so this asks the same promise for its future again,
                // which the standard library refuses.
                callback.getResult();
            } catch (const std::future_error& error) {
                EXPECT_EQ(error.code(), std::future_errc::future_already_retrieved);
                // Thrown on so that EXPECT_THROW sees it; the catch exists only to check the error
                // code.
                throw;
            }
        },
        std::future_error);
    callback.result(Result(ResultCode::SUCCESS));
    // A promise can be fulfilled only once, so this second answer needs a new one. The first
    // future must still deliver SUCCESS.
    callback.result(Result(ResultCode::OPERATION_FAILED));
    EXPECT_EQ(first.get().code, ResultCode::SUCCESS);
    // After an answer, getResult() belongs to the next promise and finds the second result already
    // waiting there.
    EXPECT_EQ(callback.getResult().get().code, ResultCode::OPERATION_FAILED);
    EXPECT_EQ(forwarded, (std::vector{ResultCode::SUCCESS, ResultCode::OPERATION_FAILED}));
}

TEST(SettingServiceForms, BlockingAndPromiseFormsAnswer) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    EXPECT_EQ(rig.service->setSettingBlocking(SENSITIVITY_400, Priority::HIGH), Result(ResultCode::SUCCESS));
    // The blocking write is not coupled: a fixed aperture goes out without a program read.
    rig.takeOperations();
    EXPECT_EQ(rig.service->setSettingBlocking(APERTURE_F_5_6, Priority::HIGH).code, ResultCode::SUCCESS);
    // Exactly one operation, the property write for the aperture code 0xD03C. The record was
    // emptied just before, so the sensitivity write above does not show up here.
    EXPECT_EQ(rig.takeOperations(), (std::vector<SeenOperation>{{0x1016, {0xD03C}}}));

    const auto read = rig.service->getSettingPromise(SettingType::SENSITIVITY, nullptr)->get();
    ASSERT_TRUE(read.succeeded && read.value);
    // Reads back the 400 that the first blocking call wrote, which shows that the write reached
    // the camera.
    EXPECT_EQ(read.value->current, SENSITIVITY_400);
    // One task serves both promise writes below, while the reads pass none.
    const auto task = rig.connection->getQueueService()->createTask(Priority::NORMAL);
    EXPECT_EQ(rig.service->setSettingPromise(SENSITIVITY_100, task)->get().value, true);

    ScopedLogLines log;
    EXPECT_FALSE(rig.service->getSettingPromise(SettingType::WHITE_BALANCE, nullptr)->get().succeeded);
    // Injected after the successful write, so that it meets the next one: the camera answers the
    // write operation with an error code.
    rig.camera->injectFault(0x1016, simcam::Fault::respond(0x2002));
    const auto refused = rig.service->setSettingPromise(SENSITIVITY_200, task)->get();
    EXPECT_FALSE(refused.succeeded);
    // A refused write carries the value false instead of no value, matching the true of a
    // successful one.
    EXPECT_EQ(refused.value, false);
    // The capture was opened before both failures, so it holds a warning for the read and one for
    // the write, each naming its setting or value.
    EXPECT_TRUE(log->contains(LogLevel::WARN, "SettingServiceImpl: failed to get WHITE_BALANCE setting"));
    EXPECT_TRUE(log->contains(LogLevel::WARN, "SettingServiceImpl: failed to set SENSITIVITY_200 setting"));
}

TEST(SettingServiceForms, WithoutItsQueueEveryOperationAnswersAtOnce) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    rig.connection->cleanUp(); // drops the task queue
    // Compared as a whole below, so the payload has to match as well as the code.
    const auto failed = Result(ResultCode::OPERATION_FAILED, makeResultPayload());
    // What is being set makes no difference without a queue: even UNKNOWN gets the same answer as
    // an ordinary value.
    for (const auto value : {SENSITIVITY_400, UNKNOWN, EXPOSURE_TIME_AUTO}) {
        const auto waiter = std::make_shared<ResultWaiter>();
        // No task is returned, so the callback is the only way the caller learns of the failure.
        EXPECT_EQ(rig.service->setSetting(value, Priority::NORMAL, waiter), nullptr);
        // Counted before wait(), which shows that the answer came during the call itself.
        ASSERT_EQ(waiter->count(), 1u) << value;
        EXPECT_EQ(*waiter->wait(), failed);
    }
    for (const auto type : {SettingType::SENSITIVITY, SettingType::APERTURE}) {
        const auto waiter = std::make_shared<ResultWaiter>();
        EXPECT_EQ(rig.service->getSetting(type, Priority::NORMAL, waiter), nullptr);
        ASSERT_EQ(waiter->count(), 1u) << type;
        EXPECT_EQ(*waiter->wait(), failed);
    }
    // The blocking form has to return the failure, not wait for a queue that is gone.
    EXPECT_EQ(rig.service->setSettingBlocking(SENSITIVITY_400, Priority::HIGH), failed);
    const auto copyright = std::make_shared<ResultWaiter>();
    EXPECT_EQ(rig.service->getCopyrightInfo(copyright), nullptr);
    ASSERT_EQ(copyright->count(), 1u);
    EXPECT_EQ(copyright->wait()->code, ResultCode::OPERATION_FAILED);
}

// Five calls give three events: one from the two exposure time calls, none for the scene mode, and
// one each for the self timer and the colour mode. The listener must see them in the order they
// were fired.
TEST(SettingServiceForms, ChangeEventsOnlyForTypesThatHaveOne) {
    SettingRig rig;
    rig.connect();
    rig.service->fireEventIfNeeded(EXPOSURE_TIME_AUTO, SettingType::EXPOSURE_TIME);
    rig.service->fireEventIfNeeded(static_cast<SettingValue>(221), SettingType::EXPOSURE_TIME);
    rig.service->fireEvent(SettingType::SCENE_MODE);
    rig.service->fireEvent(SettingType::SELF_TIMER);
    rig.service->fireEvent(SettingType::COLORMODE);
    ASSERT_TRUE(lineRanWhatWasAdded(*rig.listenerLine)); // the events fired have reached the listener
    EXPECT_EQ(rig.events->types(), (std::vector{EventType::EXPOSURE_TIME_CHANGED, EventType::SELFTIMER_CHANGED,
                                                EventType::COLOR_MODE_CHANGED}));
}

TEST(SettingServiceForms, DatabaseQuestions) {
    SettingRig rig;
    rig.connect();
    auto& service = *rig.service;
    EXPECT_EQ(service.lookupSettingValueInfo(SENSITIVITY_200), (SettingValueInfo{SENSITIVITY_200, "SENSITIVITY_200"}));
    // A value without a row is no error: it comes back with an empty name.
    EXPECT_EQ(service.lookupSettingValueInfo(UNKNOWN), (SettingValueInfo{UNKNOWN, ""}));
    EXPECT_EQ(service.lookupSettingValueInfo(static_cast<SettingValue>(100000)).name, "");
    EXPECT_EQ(service.getValueColumnName("setting_sensitivity"), "ippt_value");
    // A table that holds no setting values gives an empty column name.
    EXPECT_EQ(service.getValueColumnName("camera_models"), "");

    const auto types = service.getSettingTypesByProtocol(Protocol::IPPT);
    // The protocol asked for does not change the list.
    EXPECT_EQ(service.getSettingTypesByProtocol(Protocol::EPPC), types);
    // Types with vendor values are served, types without (scene mode, video resolution) are not.
    EXPECT_NE(std::find(types.begin(), types.end(), SettingType::SENSITIVITY), types.end());
    EXPECT_EQ(std::find(types.begin(), types.end(), SettingType::SCENE_MODE), types.end());
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));

    // The name comes from the result's own list: "x" is not the database's name for this value, so
    // a lookup there would fail the check.
    EXPECT_EQ(SettingServiceImpl::getCurrentValueInfo({false, SENSITIVITY_200, UNKNOWN, {{SENSITIVITY_200, "x"}}}),
              (SettingValueInfo{SENSITIVITY_200, "x"}));
    // With no matching entry the value is kept and only the name is empty.
    EXPECT_EQ(SettingServiceImpl::getCurrentValueInfo({false, SENSITIVITY_200, UNKNOWN, {}}),
              (SettingValueInfo{SENSITIVITY_200, ""}));
}

// The neutral service alone, without a protocol's camera transactions.
class NeutralSettingService : public SettingServiceImpl {
public:
    using SettingServiceImpl::SettingServiceImpl;
    // Does nothing; the test below does not call it.
    std::shared_ptr<Task> getSupportedSettings(bool, Priority, const std::shared_ptr<ResultCallback>&) override {
        return nullptr;
    }
    std::string getDefaultValueColumnName() const override { return "ippt_value"; }
};

// Shows what the base service does when no protocol overrides its operations: each request is
// declined through its callback, once.
TEST(SettingServiceForms, TheNeutralServiceAnswersThatItCannot) {
    SettingRig rig;
    rig.connect();
    // Borrows the rig's database, queue and connection, so the only difference from the rig's own
    // service is the class.
    const auto neutral = std::make_shared<NeutralSettingService>(rig.database->dbService,
                                                                 rig.connection->getQueueService(), rig.connection);
    const auto notSupported = Result(ResultCode::OPERATION_NOT_SUPPORTED, makeResultPayload());
    const auto read = std::make_shared<ResultWaiter>();
    neutral->getSetting(SettingType::SENSITIVITY, Priority::NORMAL, read);
    const auto write = std::make_shared<ResultWaiter>();
    neutral->setSetting(SENSITIVITY_400, Priority::NORMAL, write);
    const auto copyright = std::make_shared<ResultWaiter>();
    // Unlike the case without a queue, a task is returned here, and the answer is waited for
    // further down.
    EXPECT_TRUE(neutral->getCopyrightInfo(copyright));
    EXPECT_EQ(*read->wait(), notSupported);
    EXPECT_EQ(*write->wait(), notSupported);
    ASSERT_TRUE(copyright->wait());
    EXPECT_EQ(copyright->wait()->code, ResultCode::OPERATION_NOT_SUPPORTED);
    // Summed after each waiter has its answer. With at least one apiece, a total of 3 means that
    // none was called twice.
    EXPECT_EQ(read->count() + write->count() + copyright->count(), 3u);
}

} // namespace
} // namespace kavro_test
