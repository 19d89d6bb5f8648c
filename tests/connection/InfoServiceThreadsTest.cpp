/*
 * Checks the info service's reads against a simulated camera, from the request through the
 * callback to the log lines and events that follow. A test builds an InfoRig with the camera state
 * it wants, starts a read through `info()`, and waits on a ResultWaiter or on the captured log
 * before it looks at anything else. Reads that are queued answer on another thread, while reads
 * that cannot run answer before the call returns, and the tests tell the two apart by thread and
 * by count. The rigs share one settings database for the whole suite, but each has its own camera,
 * connection and event recorder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "connection/EventService.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "queue/engine/DeliveryLine.h"
#include "simcam/VendorOperations.h"
#include "support/EventRecorder.h"
#include "support/LogCapture.h"
#include "support/ResultWaiter.h"
#include "support/SimCameraRig.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

// A camera whose services run as a connect leaves them, with a listener on the connection's events. `script`
// runs on the camera once the services are up; `deviceInfo`, when given, is what the connect reads.
struct InfoRig {
    explicit InfoRig(const std::shared_ptr<SettingsDatabase>& database,
                     const std::function<void(simcam::Camera&)>& script = {},
                     const std::optional<simcam::DeviceInfo>& deviceInfo = std::nullopt)
        : rig({}, {}, database) {
        // This has to come before the services start: the camera model details are fixed when the
        // info service is made, so a later change would reach the connection but not those
        // details.
        if (deviceInfo) rig.camera->setDeviceInfo(*deviceInfo);
        rig.startServices();
        if (script) script(*rig.camera);
        Dependencies dependencies;
        dependencies.listenerLine = listenerLine;
        // The recorder is attached last, after the start and the script, so it hears only what
        // goes through this event service from here on. Tests that expect an exact number of
        // events build on that.
        rig.connection->setEventService(std::make_shared<EventService>(dependencies, events, nullptr, nullptr));
    }
    std::shared_ptr<IPPTInfoServiceImpl> info() { return rig.connection->getInfoServiceImpl(); }
    size_t received(uint16_t code) const {
        // One local copy supplies both ends of the range, so `begin` and `end` belong to the same
        // container even if the camera receives more meanwhile.
        const auto containers = rig.camera->received();
        return std::count_if(containers.begin(), containers.end(),
                             [code](const simcam::Container& container) { return container.code == code; });
    }

    std::shared_ptr<DeliveryLine> listenerLine = DeliveryLine::make();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    // Declared last, so it is built after the line and the recorder and destroyed before them.
    SimCameraRig rig;
};

// Compares level and message only; the tag of an expected LogLine plays no part in the match.
bool hasLine(const std::vector<LogLine>& lines, LogLevel level, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& line) { return line.level == level && line.message == text; });
}

// Works on its own copy, so the caller's block stays intact for other cases. `at` throws when the
// offset lies past the end, so a block that is too short fails the test instead of being written
// out of bounds.
std::vector<uint8_t> withByte(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

class InfoServiceThreadsTest : public ::testing::Test {
protected:
    static std::shared_ptr<SettingsDatabase> database;
    // Made once for all tests of the suite, so whatever one test stores in the database is still
    // there for the next.
    static void SetUpTestSuite() { database = std::make_shared<SettingsDatabase>(); }
    static void TearDownTestSuite() { database.reset(); }
};
std::shared_ptr<SettingsDatabase> InfoServiceThreadsTest::database;

// Each row pairs a camera script with a read and the one answer it must give. The reads share one
// signature so that a single loop can run them all.
TEST_F(InfoServiceThreadsTest, ReadsAnswerWhatTheCameraSaysOnceAndLogIt) {
    using Read = std::function<std::shared_ptr<Task>(IPPTInfoServiceImpl&, std::shared_ptr<ResultCallback>)>;
    const Read battery = [](IPPTInfoServiceImpl& info, std::shared_ptr<ResultCallback> callback) {
        return info.getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, std::move(callback));
    };
    const Read remaining = [](IPPTInfoServiceImpl& info, std::shared_ptr<ResultCallback> callback) {
        return info.getInfo(InfoType::REMAINING_IMAGES, Priority::HIGH, std::move(callback));
    };
    const Read deviceInfo = [](IPPTInfoServiceImpl& info, std::shared_ptr<ResultCallback> callback) {
        return info.getDeviceInfo(std::move(callback));
    };
    const Read credentials = [](IPPTInfoServiceImpl& info, std::shared_ptr<ResultCallback> callback) {
        return info.getWifiCredentials(std::move(callback));
    };
    const auto property = [](uint16_t code, simcam::PtpValue value) {
        // The script runs after this function has returned, so it captures the code and value by
        // copy; the two builders below do the same with their bytes.
        return [code, value](simcam::Camera& camera) {
            simcam::PropertyDesc desc;
            desc.code = code;
            desc.current = value;
            desc.factoryDefault = value;
            camera.addProperty(desc);
        };
    };
    const auto vendorData = [](uint16_t code, std::vector<uint8_t> bytes) {
        return [code, bytes](simcam::Camera& camera) {
            camera.update([&](simcam::CameraState& state) { state.vendorData[code] = bytes; });
        };
    };
    const auto rawDeviceInfo = [](std::vector<uint8_t> bytes) {
        return [bytes](simcam::Camera& camera) {
            simcam::DeviceInfo info;
            info.raw = bytes;
            camera.setDeviceInfo(info);
        };
    };
    const auto credentialBlock = simcam::credentialsDataset(2, true, "kavro-ssid", "kavro-password", "");
    // In a PTP DeviceInfo dataset 35 bytes is the smallest whole size, with every string and array
    // empty. The first array's count sits at offset 11, after 2 + 4 + 2 bytes of versions and ids,
    // an empty string of 1 byte and a 2-byte mode. Four 0xFF bytes there announce 4294967295
    // entries with only 20 bytes left.
    std::vector<uint8_t> overCounted(35, 0);
    std::fill(overCounted.begin() + 11, overCounted.begin() + 15, 0xFF);

    struct Case {
        const char* name;
        std::function<void(simcam::Camera&)> script;
        Read read;
        ResultCode code;
        // Without a value the payload must still exist but carry no number, which is what each
        // failed read is held to.
        std::optional<int32_t> intValue;
        std::optional<LogLine> line;
    };
    // Values are little-endian: the bytes 0x10 0x27 give 0x10 + 0x27 * 256 = 10000, and the single
    // byte 0x57 gives 87. A one-byte answer to the two-byte remaining images read is rejected, not
    // widened.
    const std::vector<Case> cases{
        {"battery 0x57", property(0x5001, simcam::PtpValue::u8(0x57)), battery, ResultCode::SUCCESS, 87,
         LogLine{LogLevel::DEBUG, DefaultLogTag, "Battery level is: 87%"}},
        {"battery refused",
         {},
         battery,
         ResultCode::OPERATION_FAILED,
         std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "Error reading battery level."}},
        {"battery without bytes",
         [&](simcam::Camera& camera) {
             // The property is added first so that the camera knows it. This separates an answer
             // whose data was cut to nothing from the refused case above, where the property is
             // absent, and the two log different messages.
             property(0x5001, simcam::PtpValue::u8(0x57))(camera);
             simcam::Fault fault;
             fault.truncateDataTo = 0;
             camera.injectFault(0x1015, fault);
         },
         battery, ResultCode::OPERATION_FAILED, std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "Battery level response cannot be read!"}},
        {"remaining images of one byte", property(0xD61A, simcam::PtpValue::u8(5)), remaining,
         ResultCode::OPERATION_FAILED, std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "Remaining images response cannot be read!"}},
        {"remaining images 0x10 0x27", property(0xD61A, simcam::PtpValue::u16(0x2710)), remaining, ResultCode::SUCCESS,
         10000, LogLine{LogLevel::DEBUG, DefaultLogTag, "Remaining images value: 10000"}},
        {"device info of 7 bytes", rawDeviceInfo(std::vector<uint8_t>(7, 1)), deviceInfo, ResultCode::OPERATION_FAILED,
         std::nullopt, LogLine{LogLevel::ERROR, DefaultLogTag, "Failed to get device info data set"}},
        {"device info over-counted", rawDeviceInfo(overCounted), deviceInfo, ResultCode::OPERATION_FAILED, std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "Failed to get device info data set"}},
        {"credentials of 100 bytes", vendorData(0x902E, std::vector<uint8_t>(100, 0)), credentials,
         ResultCode::OPERATION_FAILED, std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "GetCredentials response could not be read"}},
        {"credentials string past the end", vendorData(0x902E, withByte(credentialBlock, 100, 5)), credentials,
         ResultCode::OPERATION_FAILED, std::nullopt,
         LogLine{LogLevel::ERROR, DefaultLogTag, "GetCredentials response could not be read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InfoRig rig(database, c.script);
        // Capture starts once the rig is up, so the set-up's own lines are not mixed with those of
        // the read.
        ScopedLogCapture log;
        auto waiter = std::make_shared<ResultWaiter>();
        ASSERT_NE(c.read(*rig.info(), waiter), nullptr);
        const auto result = waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        // A failed read also hands over a payload, so a callback can look into it without a null
        // check.
        ASSERT_TRUE(result->payload);
        EXPECT_EQ(result->payload->intValue, c.intValue);
        EXPECT_EQ(result->message, std::nullopt);
        EXPECT_NE(waiter->firstThread(), std::this_thread::get_id()); // the operation's own completion thread
        if (c.line) {
            // The lines are taken straight after the answer, so the read has to write its line
            // before it calls back.
            EXPECT_TRUE(hasLine(log.takeLines(), c.line->level, c.line->message)) << *c.line;
        }
        EXPECT_EQ(waiter->count(), 1u);
        EXPECT_TRUE(rig.events->received().empty()); // no failed read fires anything
    }
}

// The camera's info changes only after the services are up, so the connection can learn of the new
// model only through the read.
TEST_F(InfoServiceThreadsTest, ADeviceInfoReadReplacesTheInfoAndFiresTheChange) {
    InfoRig rig(database);
    simcam::DeviceInfo changed;
    changed.model = "KAVRO HESMO7";
    changed.deviceVersion = "2.00";
    rig.rig.camera->setDeviceInfo(changed);
    auto waiter = std::make_shared<ResultWaiter>();
    rig.info()->getDeviceInfo(waiter);
    // Checked before the next line dereferences the optional; waiting again returns the result
    // already held.
    ASSERT_TRUE(waiter->wait());
    EXPECT_EQ(*waiter->wait(), Result(ResultCode::SUCCESS, makeResultPayload()));
    EXPECT_EQ(rig.rig.connection->getDeviceInfo().model, "KAVRO HESMO7");
    // The event is waited for separately, because the result's arrival does not show that the
    // listener has been told.
    ASSERT_TRUE(rig.events->waitForCount(1));
    EXPECT_EQ(rig.events->types(), std::vector<EventType>{EventType::DEVICE_INFO_CHANGED});
    // The details were fixed when the service was made.
    EXPECT_EQ(rig.info()->getCameraModelDetails().modelName, "Simulated Camera");

    // A rejected dataset keeps the previous info and fires nothing.
    std::vector<uint8_t> overCounted(35, 0);
    // The same over-counted array as in the table of reads, now sent after a good dataset to show
    // that a rejected one is not applied in part.
    std::fill(overCounted.begin() + 11, overCounted.begin() + 15, 0xFF);
    simcam::DeviceInfo broken;
    broken.raw = overCounted;
    rig.rig.camera->setDeviceInfo(broken);
    auto second = std::make_shared<ResultWaiter>();
    rig.info()->getDeviceInfo(second);
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->wait()->code, ResultCode::OPERATION_FAILED);
    EXPECT_EQ(rig.rig.connection->getDeviceInfo().model, "KAVRO HESMO7");
    EXPECT_EQ(rig.events->received().size(), 1u);
}

TEST_F(InfoServiceThreadsTest, CredentialsComeFromTheOperationTheConfigurationPicks) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "flag 3: KaGetWifiCredentials" : "KaGetCredentials");
        // Only the operation that should be picked gets data on the camera, so a read that chose
        // the other one could not succeed.
        const uint16_t code = flag ? 0x903A : 0x902E;
        InfoRig rig(database, [&](simcam::Camera& camera) {
            camera.update([&](simcam::CameraState& state) {
                state.vendorData[code] =
                    simcam::credentialsDataset(flag ? 1 : 2, true, "kavro-ssid", "kavro-password", "");
            });
        });
        // Set after the rig is built and before the read, so the choice of operation must follow
        // the configuration in force when the read is asked for.
        if (flag)
            rig.rig.connection->setCameraConfiguration(CameraConfiguration{{CameraFlag::WIFI_CREDENTIALS_OPERATION}});
        auto waiter = std::make_shared<ResultWaiter>();
        rig.info()->getWifiCredentials(waiter);
        const auto result = waiter->wait();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->code, ResultCode::SUCCESS);
        EXPECT_EQ(result->payload->wifiCredentials,
                  (WifiCredentials{WifiEncryption::WEP, "kavro-ssid", "kavro-password", ""})); // count 0: empty text
        EXPECT_EQ(rig.received(code), 1u);
        // The other operation must not be tried at all, not even as a fallback.
        EXPECT_EQ(rig.received(flag ? 0x902E : 0x903A), 0u);
    }
}

TEST_F(InfoServiceThreadsTest, RemainingVideoTimeAndMissingCallbacksAnswerAtOnceWithoutTraffic) {
    InfoRig rig(database);
    // Starting the services may already have caused traffic, so the test compares against this
    // count and not against zero.
    const size_t before = rig.rig.camera->received().size();
    auto waiter = std::make_shared<ResultWaiter>();
    // A null task means nothing was queued; the answer has already been given through the
    // callback.
    EXPECT_EQ(rig.info()->getInfo(InfoType::REMAINING_VIDEO_TIME, Priority::NORMAL, waiter), nullptr);
    ASSERT_EQ(waiter->count(), 1u); // before the call returned
    EXPECT_EQ(*waiter->wait(), Result(ResultCode::OPERATION_NOT_SUPPORTED, makeResultPayload()));
    // The callback ran on the calling thread, unlike a queued read, so a caller must not hold a
    // lock here that its callback also takes.
    EXPECT_EQ(waiter->firstThread(), std::this_thread::get_id());
    // With no callback there is nobody to answer, so the read is turned down before it reaches the
    // camera.
    EXPECT_EQ(rig.info()->getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, nullptr), nullptr);
    EXPECT_EQ(rig.info()->getWifiCredentials(nullptr), nullptr);
    EXPECT_EQ(rig.rig.camera->received().size(), before);
}

TEST_F(InfoServiceThreadsTest, TheLensRecordTakesOnlyWholeResponses) {
    // The shortest whole record is 101 bytes. The four bytes at 68 to 71 read little-endian as
    // 0x04030201, and the byte at 72 is the aperture step; distinct values would expose a wrong
    // offset or byte order.
    std::vector<uint8_t> lens(101, 0);
    lens[68] = 0x01;
    lens[69] = 0x02;
    lens[70] = 0x03;
    lens[71] = 0x04;
    lens[72] = 9;
    for (size_t size : {size_t{100}, size_t{101}, size_t{140}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size, 0xEE); // the record, cut short or padded
        // Size 100 loses the record's last byte, 101 is exact, and 140 keeps the whole record
        // followed by 39 filler bytes, which must be ignored.
        std::copy_n(lens.begin(), std::min(size, lens.size()), bytes.begin());
        InfoRig rig(database, [&](simcam::Camera& camera) {
            camera.update([&](simcam::CameraState& state) { state.vendorData[0x9003] = bytes; });
        });
        ScopedLogCapture log;
        ASSERT_NE(rig.info()->syncLensInformation(), nullptr);
        const bool whole = size > 100;
        // This sync takes no callback, so its log line is the only sign that the response was
        // handled; the getters are read after it.
        ASSERT_TRUE(log.waitFor(whole ? "Updated Lens Parameters!" : "Lens info response cannot be read!"));
        // A response one byte short leaves both values at zero, although the bytes they come from
        // did arrive: the record is taken whole or not at all.
        EXPECT_EQ(rig.info()->getCurrentApertureStep(), whole ? 9 : 0);
        EXPECT_EQ(rig.info()->getCurrentApertureExtrema(), whole ? 0x04030201u : 0u);
    }
}

TEST_F(InfoServiceThreadsTest, FeaturesFollowModelAndFirmware) {
    using F = Feature;
    // Every model in the table has these two, including one with no features of its own.
    const std::unordered_set<Feature> base{F::LIVE_VIEW_ZOOM, F::LIVE_VIEW_PHOTO_THUMBNAIL};
    const auto with = [&](std::initializer_list<Feature> more) {
        auto features = base;
        features.insert(more);
        return features;
    };
    const auto autofocus = {F::AUTO_FOCUS, F::AUTO_FOCUS_MODE_TOUCH, F::VIDEO_RECORDING};
    struct Case {
        const char* model;
        const char* firmware;
        std::unordered_set<Feature> features;
        const char* pretty;
    };
    // Firmware is compared by number, not as text: 1.1.9 is below the 1.2.0 that brings
    // KAVRO_LOOKS to the HESMO7, and 01.02.00 counts as 1.2.0 and is shown that way. A two-part
    // version such as 1.0 keeps its two parts.
    const std::vector<Case> cases{
        {"KAVRO HESMO7", "1.1.9",
         with({F::AUTO_FOCUS, F::AUTO_FOCUS_MODE_TOUCH, F::VIDEO_RECORDING, F::AUTO_FOCUS_MODE_AUTO}), "1.1.9"},
        {"KAVRO HESMO7", "1.2.0",
         with({F::AUTO_FOCUS, F::AUTO_FOCUS_MODE_TOUCH, F::VIDEO_RECORDING, F::AUTO_FOCUS_MODE_AUTO, F::KAVRO_LOOKS}),
         "1.2.0"},
        {"KAVRO HESMO7", "01.02.00",
         with({F::AUTO_FOCUS, F::AUTO_FOCUS_MODE_TOUCH, F::VIDEO_RECORDING, F::AUTO_FOCUS_MODE_AUTO, F::KAVRO_LOOKS}),
         "1.2.0"},
        {"KAVRO RUVEL7", "1.0", with(autofocus), "1.0"},
        {"KAVRO ORVAN5", "1.0", with({F::SELF_TIMER}), "1.0"},
        {"KAVRO GORVANTE", "1.0",
         with({F::AUTO_FOCUS, F::AUTO_FOCUS_MODE_TOUCH, F::VIDEO_RECORDING, F::AUTO_FOCUS_MODE_AUTO, F::KAVRO_LOOKS}),
         "1.0"},
        {"Simulated Camera", "1.0", base, "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
        simcam::DeviceInfo info;
        info.model = c.model;
        info.deviceVersion = c.firmware;
        info.serialNumber = "0042";
        // Passed to the constructor and not set by a script, since the details asserted below are
        // fixed when the services start.
        InfoRig rig(database, {}, info);
        EXPECT_EQ(rig.info()->getSupportedFeatures(), c.features);
        const auto details = rig.info()->getCameraModelDetails();
        EXPECT_EQ(details.modelName, c.model);
        EXPECT_EQ(details.firmwareVersion, c.pretty);
        EXPECT_EQ(details.serialNumber, "0042");
        // The camera name comes from the description the rig connected with, not from the device
        // info dataset.
        EXPECT_EQ(details.cameraName, SimCameraRig::description.deviceName);
        EXPECT_TRUE(details.cableConnection);
        EXPECT_EQ(rig.rig.connection->getCameraModel(), details.model);
    }
}

// Covers three moments of a clean-up: a read already at the camera, one still queued behind it,
// and one asked for afterwards. Each must answer exactly once.
TEST_F(InfoServiceThreadsTest, ReadsCaughtByTheCleanUpAnswerOnceAndLaterReadsAtOnce) {
    auto gate = std::make_shared<simcam::Gate>();
    InfoRig rig(database, [&](simcam::Camera& camera) {
        simcam::PropertyDesc battery;
        battery.code = 0x5001;
        battery.current = battery.factoryDefault = simcam::PtpValue::u8(50);
        camera.addProperty(battery);
        simcam::Fault held;
        held.gate = gate;
        camera.injectFault(0x1015, held);
    });
    auto running = std::make_shared<ResultWaiter>();
    auto queued = std::make_shared<ResultWaiter>();
    rig.info()->getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, running);
    // Once the first read is held inside the camera, the second can only wait in the queue;
    // without this wait either might be the one running.
    ASSERT_TRUE(gate->waitUntilReached(std::chrono::seconds(20)));
    rig.info()->getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, queued);

    // Needs its own thread: the clean-up waits for the step held at the gate, and only this thread
    // opens the gate, so calling it here would never return.
    std::thread cleaner([&] { rig.rig.connection->cleanUp(); }); // waits for the running step
    while (rig.rig.connection->getConnectionState() != ConnectionState::NOT_CONNECTED) std::this_thread::yield();
    // Opened only after the connection reports NOT_CONNECTED, so the clean-up is surely under way
    // before the running read can finish and let the queued one start.
    gate->open();
    cleaner.join();

    // Only the arrival of this answer is checked, not its code, because the read was already at
    // the camera when the clean-up began.
    ASSERT_TRUE(running->wait());
    ASSERT_TRUE(queued->wait());
    EXPECT_EQ(queued->wait()->code, ResultCode::OPERATION_FAILED);
    auto later = std::make_shared<ResultWaiter>();
    EXPECT_EQ(rig.info()->getInfo(InfoType::BATTERY_LEVEL, Priority::NORMAL, later), nullptr);
    ASSERT_EQ(later->count(), 1u); // at once, on this thread
    EXPECT_EQ(later->wait()->code, ResultCode::OPERATION_FAILED);
    // Counted at the very end, after the clean-up and the later read, so that a second answer to
    // either of the earlier reads would show.
    EXPECT_EQ(running->count(), 1u);
    EXPECT_EQ(queued->count(), 1u);
}

} // namespace
