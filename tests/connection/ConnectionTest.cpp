/*
 * Exercises a NetworkConnection with no camera attached: model and firmware checks, per-model
 * behaviour, feature flags, stored camera details, aborting, event delivery and keep-alive tasks.
 * Each test builds its connections through connectionWith, which joins a Configuration to the
 * services of one SettingsDatabase shared by the whole suite. What one test writes to that
 * database stays there for the tests that run after it. Log expectations need a ScopedLogCapture
 * in place before the call under test; messagesAt then picks the lines of one level.
 */
#include <gtest/gtest.h>

#include "connection/EventService.h"
#include "db/PObject.h"
#include "queue/engine/DeliveryLine.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/ScriptedTransport.h"
#include "support/SimCameraRig.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

// Keeps the logged order and drops level and tag, so a test can compare the complete list: an
// empty result means nothing was logged at that level, whatever the other levels hold.
std::vector<std::string> messagesAt(const std::vector<LogLine>& lines, LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        if (line.level == level) texts.push_back(line.message);
    }
    return texts;
}

class ConnectionTest : public ::testing::Test {
protected:
    // Fills in only the configuration and the two database services; the rest of Dependencies
    // keeps its defaults. No event service is set here, which the event test relies on.
    std::shared_ptr<NetworkConnection> connectionWith(Configuration configuration) {
        Dependencies dependencies;
        dependencies.configuration = std::move(configuration);
        dependencies.dbService = database->dbService;
        dependencies.toolService = database->toolService;
        return std::make_shared<NetworkConnection>(std::move(dependencies));
    }

    // Static because the suite's set-up and tear-down are static functions: one database is made
    // before the first test and let go after the last.
    static std::shared_ptr<SettingsDatabase> database;
    static void SetUpTestSuite() { database = std::make_shared<SettingsDatabase>(); }
    static void TearDownTestSuite() { database.reset(); }
};

std::shared_ptr<SettingsDatabase> ConnectionTest::database;

// Runs a table of models and firmware texts, each against a fresh connection. An unknown model is
// refused even with the check switched off, while a missing or unreadable firmware text passes
// even with it on.
TEST_F(ConnectionTest, ValidatesModelAndFirmwareAgainstTheDatabase) {
    {
        // A maximum written into a row the way a database update would.
        PObject row(database->dbService, "camera_models");
        row.fetchByHashedKey("KAVRO ORVAN5");
        // Without an existing row the update below would set no maximum, and the case for 2.0.2
        // would fail for a misleading reason.
        ASSERT_TRUE(row.hasData());
        row.getDataMap()["max_firmware"] = dbapi::Value("2.0.1");
        row.update();
    }
    // An empty firmware stands for a camera that gave none, and check becomes the configuration's
    // firmwareCheck. The errors are the complete list of ERROR lines, so an empty list demands
    // silence at that level.
    struct Case {
        const char* model;
        std::optional<std::string> firmware;
        bool check;
        ResultCode code;
        std::optional<std::string> message;
        std::vector<std::string> errors;
    };
    const std::string below = "Camera firmware is lower than minimum: 0.18.34.5";
    const std::vector<Case> cases{
        {"KAVRO NILVEX9",
         "1.0",
         true,
         ResultCode::CAMERA_MODEL_NOT_SUPPORTED,
         std::nullopt,
         {"Camera model is not supported: KAVRO NILVEX9"}},
        {"KAVRO NILVEX9",
         std::nullopt,
         false,
         ResultCode::CAMERA_MODEL_NOT_SUPPORTED,
         std::nullopt,
         {"Camera model is not supported: KAVRO NILVEX9"}},
        {"KAVRO TRODA7", "0.18.34.4", true, ResultCode::FIRMWARE_TOO_OLD, "min supported: 0.18.34.5", {below}},
        {"KAVRO TRODA7", "0.18.33.99", true, ResultCode::FIRMWARE_TOO_OLD, "min supported: 0.18.34.5", {below}},
        {"KAVRO TRODA7", "0.18.34.5", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO TRODA7", "0.18.34.4", false, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO TRODA7", std::nullopt, true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO TRODA7", "not a version", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO ORVAN5", "2.0.1", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO ORVAN5",
         "2.0.2",
         true,
         ResultCode::FIRMWARE_TOO_NEW,
         "max supported: 2.0.1",
         {"Camera firmware is higher than maximum: 2.0.1"}},
        {"KAVRO ORVAN5", "10.0", false, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO HESMO7", "1.0", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO ORVAN5 Skotan", "1.0", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO ORVAN5-N", "1.0", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO GORVANTE", "1.0", true, ResultCode::SUCCESS, std::nullopt, {}},
        {"KAVRO RUVEL7", "1.0", true, ResultCode::SUCCESS, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.firmware.value_or("(none)") + (c.check ? ", checked" : ""));
        Configuration configuration;
        configuration.firmwareCheck = c.check;
        const auto connection = connectionWith(configuration);
        ScopedLogCapture log;
        const Result result = connection->validateCameraTypeAndFirmware(c.model, "ignored", c.firmware);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        // Only an unsupported model carries a payload; a firmware refusal explains itself through
        // the message alone.
        EXPECT_EQ(result.payload.has_value(), c.code == ResultCode::CAMERA_MODEL_NOT_SUPPORTED);
        EXPECT_EQ(messagesAt(log.takeLines(), LogLevel::ERROR), c.errors);
    }
}

TEST_F(ConnectionTest, ModelsTwentyThreeToTwentyEightAreKnownByTheirProductNames) {
    const std::vector<std::pair<std::string, CameraModel>> products{
        {"KAVRO ORVAN5", CameraModel::KAVRO_ZEMPO},       {"KAVRO HESMO7", CameraModel::KAVRO_NUBREX},
        {"KAVRO ORVAN5 Skotan", CameraModel::KAVRO_TEVU}, {"KAVRO ORVAN5-N", CameraModel::KAVRO_FESK},
        {"KAVRO GORVANTE", CameraModel::KAVRO_GORVANTE},  {"KAVRO RUVEL7", CameraModel::KAVRO_MULDEX},
    };
    for (const auto& [name, model] : products) {
        EXPECT_EQ(database->toolService->getCameraModel(name), model) << name;
        // A new connection for each name, so that a flag set for one product cannot make the next
        // one pass.
        const auto connection = connectionWith({});
        connection->determineSpecialCameraBehaviour(name);
        EXPECT_TRUE(connection->getRequestDataPhaseFlag()) << name;
        EXPECT_TRUE(connection->getPropertyD010AsUint32()) << name;
    }
    // The counterpart: for this model the data-phase flag stays false, so the true values above
    // come from the product name and not from a default.
    const auto older = connectionWith({});
    older->determineSpecialCameraBehaviour("KAVRO TRODA7");
    EXPECT_FALSE(older->getRequestDataPhaseFlag());
}

TEST_F(ConnectionTest, FeatureFlagsHoldForTheirModelsOrForEveryModel) {
    Configuration configuration;
    // An empty set of models means the flag holds for every model, not for none.
    configuration.featureFlags[FeatureFlag::VERBOSE_PTP_LOGGING] = {};
    configuration.featureFlags[FeatureFlag::IPPT_EMULATE_VIDEO_RECORDING_TIMER] = {CameraModel::KAVRO_TRODA7};
    const auto connection = connectionWith(configuration);
    // Before the device info is known the model is UNKNOWN: only the flag for every model holds.
    EXPECT_EQ(connection->getCameraModel(), CameraModel::UNKNOWN);
    EXPECT_TRUE(connection->isFeatureFlagSet(FeatureFlag::VERBOSE_PTP_LOGGING));
    EXPECT_FALSE(connection->isFeatureFlagSet(FeatureFlag::IPPT_EMULATE_VIDEO_RECORDING_TIMER));
    // A flag with no entry in the configuration is off, unlike one whose entry is an empty set.
    EXPECT_FALSE(connection->isFeatureFlagSet(FeatureFlag::EPPN_OPTIMISED_MEDIA_INDEXING));
}

TEST_F(ConnectionTest, KeepsTheCameraItWasGivenAndItsCable) {
    const auto connection = connectionWith({});
    // The same connection stores both variants, so the second must replace the first. The address
    // stays "usb-1-4" with usb false, which shows that the cable answer follows the flag and not
    // the address text.
    for (bool usb : {true, false}) {
        CameraInfo info;
        info.name = "KAVRO TRODA7";
        info.address = "usb-1-4";
        info.protocol = Protocol::IPPT;
        info.usb = usb;
        connection->storeCameraInfo(info);
        EXPECT_EQ(connection->getCameraName(), "KAVRO TRODA7");
        EXPECT_EQ(connection->getCameraAddress(), "usb-1-4");
        EXPECT_EQ(connection->getCameraProtocol(), Protocol::IPPT);
        EXPECT_EQ(connection->isCableConnection(), usb);
        EXPECT_TRUE(connection->getCameraConfig().flags.empty());
    }
}

TEST_F(ConnectionTest, AbortCleansUpAndAnswersTheTextWithoutPayload) {
    const auto connection = connectionWith({});
    // Starts from CONNECTING so that NOT_CONNECTED afterwards is a change made by the abort.
    connection->setState(ConnectionState::CONNECTING);
    ScopedLogCapture log;
    const Result result = connection->abortConnect(ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO");
    EXPECT_EQ(result, Result(ResultCode::CONNECTION_FAILED, std::nullopt, "error getting DEVICE INFO"));
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
    const auto lines = log.takeLines();
    ASSERT_FALSE(lines.empty());
    // The reason must be logged first, ahead of whatever the clean-up writes; the DEBUG comparison
    // below also proves that the clean-up message appears exactly once.
    EXPECT_EQ(lines[0], (LogLine{LogLevel::ERROR, DefaultLogTag,
                                 "Aborting connection attempt due an error: error getting DEVICE INFO"}));
    EXPECT_EQ(messagesAt(lines, LogLevel::DEBUG), std::vector<std::string>{"cleaning up Connection"});
}

TEST_F(ConnectionTest, FiresThroughItsEventServiceOnlyWhenItHasOne) {
    const auto connection = connectionWith({});
    connection->fireEvent(EventType::OBJECT_ADDED); // no event service: nothing at all

    Dependencies dependencies;
    // The event service gets Dependencies of its own, holding just a delivery line; the
    // connection's are not touched.
    dependencies.listenerLine = DeliveryLine::make();
    auto recorder = std::make_shared<EventRecorder>();
    connection->setEventService(std::make_shared<EventService>(dependencies, recorder, nullptr, nullptr));
    connection->fireEvent(EventType::DEVICE_INFO_CHANGED, "changed");
    // Waits for the event instead of reading at once, so the test also holds when delivery happens
    // on another thread. The assertion guards the index below.
    ASSERT_TRUE(recorder->waitForCount(1));
    EXPECT_EQ(recorder->received()[0].event, (Event{EventType::DEVICE_INFO_CHANGED, "changed", std::nullopt}));
}

// With no queue, enqueueing reports an ERROR line and returns normally, and creating the task
// yields null, which a caller has to expect.
TEST_F(ConnectionTest, AKeepAliveWithoutTaskQueueIsAnError) {
    const auto connection = connectionWith({});
    ScopedLogCapture log;
    connection->enqueueKeepAliveTask();
    EXPECT_EQ(messagesAt(log.takeLines(), LogLevel::ERROR),
              std::vector<std::string>{"Error QueueService is null. Can not enqueue KeepAlive Task."});
    EXPECT_EQ(connection->createKeepAliveTask(), nullptr);
}

} // namespace
