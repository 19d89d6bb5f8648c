/*
 * Runs the real connection code against a simulated camera and checks two side effects of an
 * operation: what it leaves in logs and recordings, and how long it is said to have taken. The
 * secrets test switches on verbose logging and recording, reads credentials and then the battery
 * through the info service, and searches both outputs; the battery read proves that the outputs
 * were live. The timing test delays one operation and reads the duration back over USB and over
 * the network.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "connection/IPPTInfoServiceImpl.h"
#include "queue/ptp/ProtocolRecording.h"
#include "simcam/VendorOperations.h"
#include "support/LogCapture.h"
#include "support/PtpIpRig.h"
#include "support/ResultWaiter.h"
#include "support/SimCameraRig.h"
#include "support/TempDir.h"

using namespace libkavro;
using namespace kavro_test;
using namespace std::chrono_literals;

namespace {

// Recording into a folder for the life of the object.
struct ScopedRecording {
    // Activation is not tied to a connection object, so the destructor has to switch it off again,
    // also when an ASSERT leaves the test early.
    explicit ScopedRecording(const std::filesystem::path& folder) { ProtocolRecording::activate(folder.string()); }
    ~ScopedRecording() { ProtocolRecording::activate(std::nullopt); }
};

// Sorted because directory_iterator gives no fixed order and callers compare the whole list.
std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SecretsAndTimingThreadsTest, CredentialsReachNoLogLineAndNoRecording) {
    const auto database = std::make_shared<SettingsDatabase>();
    PtpIpRig rig;
    rig.dependencies.dbService = database->dbService;
    rig.dependencies.toolService = database->toolService;
    rig.dependencies.configuration.featureFlags[FeatureFlag::VERBOSE_PTP_LOGGING] = {};
    simcam::PropertyDesc battery;
    battery.code = 0x5001;
    battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
    rig.camera->addProperty(battery);
    rig.camera->update([](simcam::CameraState& state) {
        state.vendorData[simcam::vop::KaGetCredentials] =
            simcam::credentialsDataset(2, false, "ssid-in-the-clear", "password-in-the-clear", "extra-in-the-clear");
    });
    ASSERT_EQ(rig.connect(), "");
    ASSERT_EQ(rig.operation(IPPTOpCode::OpenSession, {1042})->executeTyped()->status, QCommandResult::Status::SUCCESS);
    rig.connection->startQueueAndInfoService();

    TempDir folder;
    // Declared after the folder, so recording is switched off before the folder object is
    // destroyed.
    ScopedRecording recording(folder.path());
    ScopedLogCapture log;
    auto credentials = std::make_shared<ResultWaiter>();
    rig.connection->getInfoServiceImpl()->getWifiCredentials(credentials);
    ASSERT_TRUE(credentials->wait());
    ASSERT_EQ(credentials->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(credentials->wait()->payload->wifiCredentials->password, "password-in-the-clear");
    // The battery read beside them is recorded and logged verbosely.
    auto level = std::make_shared<ResultWaiter>();
    rig.connection->getInfoServiceImpl()->getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, level);
    ASSERT_TRUE(level->wait());
    EXPECT_EQ(level->wait()->payload->intValue, 64);

    // The whole list is compared, so a file from the credentials read under any name would fail
    // here.
    EXPECT_EQ(fileNames(folder.path()), std::vector<std::string>{"GetDevicePropValue.5001.1.resp"});
    const auto lines = log.takeLines();
    // Without this check the search below would also pass on an empty log.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.message.find("GetDevicePropValue") != std::string::npos;
    }));
    for (const auto& line : lines) {
        for (const char* secret : {"ssid-in-the-clear", "password-in-the-clear", "extra-in-the-clear"}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line;
        }
    }
}

TEST(SecretsAndTimingThreadsTest, TheLastOperationsDurationIsKeptOnBothRoads) {
    simcam::Fault slow;
    slow.delay = 50ms;
    {
        SCOPED_TRACE("USB");
        SimCameraRig rig;
        EXPECT_EQ(rig.connection->getLastOperationDuration(), 0);
        rig.camera->injectFault(0x1001, slow);
        ASSERT_EQ(rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped()->status, QCommandResult::Status::SUCCESS);
        // The injected delay sets the floor. The loose ceiling leaves room for a slow machine yet
        // still catches a wrong unit: 50 ms given in microseconds would be 50000.
        EXPECT_GE(rig.connection->getLastOperationDuration(), 50);
        EXPECT_LT(rig.connection->getLastOperationDuration(), 5000);
    }
    {
        SCOPED_TRACE("network");
        PtpIpRig rig;
        ASSERT_EQ(rig.connect(), "");
        rig.camera->injectFault(0x1001, slow);
        ASSERT_EQ(rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped()->status, QCommandResult::Status::SUCCESS);
        EXPECT_GE(rig.connection->getLastOperationDuration(), 50);
        EXPECT_LT(rig.connection->getLastOperationDuration(), 5000);
    }
}

} // namespace
