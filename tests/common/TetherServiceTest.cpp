/*
 * Takes the service through attaching, removal, failed connects, property events, captures and
 * shutdown, and checks both what the host is told and what the camera is asked to do. A helper
 * runs a step and returns just the messages it added; the helpers for listing devices and asking
 * for settings build on it to judge a single reply. Taking the rig's command list empties it, so
 * tests take it right before the step they measure. Connect retries and property reads run on the
 * service's own threads and are waited for before they are checked.
 */
#include "TetherService.h"

#include "SetupLibkavro.h"
#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/RecordedMessages.h"
#include "support/TetherRig.h"

#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <functional>
#include <string>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::RecordedMessage;
using kavro_test::TetherRig;
using libkavro::ConnectionState;
using Names = std::vector<std::string>;
namespace recorded = kavro_test::recordedMessages;

namespace {

constexpr uint16_t PropDesc = simcam::op::GetDevicePropDesc;

// The messages a step sent.
std::vector<RecordedMessage> sentBy(const std::function<void()>& step) {
    // The messages from before the step are skipped by their number, so the step must not clear
    // the record. What another thread sends after the step has returned is not included; a step
    // that starts such work has to wait for it itself.
    const size_t before = recorded::all().size();
    step();
    const auto all = recorded::all();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

Names namesOf(const std::vector<RecordedMessage>& messages) {
    Names names;
    for (const auto& message : messages) names.push_back(message.name);
    return names;
}

// The devices a "listDevices" reply lists, as "device_id/name".
Names listed(TetherRig& rig, int id = 7) {
    const auto messages = sentBy([&] { rig.service->listDevices(id, nullptr); });
    // The reply has to be the only message and carry the request's id. Otherwise the result is a
    // text that matches no expected list, so the caller's comparison fails and shows the reason,
    // while an empty result means a proper reply without devices.
    if (messages.size() != 1 || messages[0].name != "ok" || messages[0].id != id) return {"(no reply)"};
    const auto* devices = dynamic_cast<const DoDozORTable*>(messages[0].element("devices"));
    if (!devices) return {"(no devices table)"};
    Names names;
    for (const auto& [key, value] : devices->entries()) {
        const auto* entry = dynamic_cast<const DoDozORTable*>(value.get());
        // The table's numeric key goes in front, so the first device reads "1:usb-kavro-1/KAVRO
        // TRODA" and a wrong numbering fails the comparison too.
        names.push_back(std::to_string(static_cast<int>(double(*key))) + ":" +
                        std::string(*entry->elementForKey("device_id")) + "/" +
                        std::string(*entry->elementForKey("name")));
    }
    return names;
}

// Whether "getCameraSettings" is answered with the settings: only while a connection is held. Without one it is
// answered as refused, saying why.
bool settingsAnswered(TetherRig& rig, int id = 8) {
    const auto messages = sentBy([&] { rig.service->getCameraSettings(id, nullptr); });
    if (messages.size() != 1 || messages[0].name != "ok" || messages[0].id != id) return false;
    // A refusal is named "ok" as well, so only the "error" element tells it from an answer with
    // settings.
    return messages[0].element("error") == nullptr;
}

// A report made by hand with a null first field, used here only where the service has to turn the
// camera down. Its id differs from the rig's "usb-kavro-1", so it stands for another device even
// when the name is the same.
libkavro::USBCameraDelegate::Camera reported(const std::string& name) { return {nullptr, name, 0x0456, "usb-other"}; }

// All steps run on one rig in the order listed, so each starts from the state the earlier ones
// left. Moving or removing a step changes what the later ones test.
TEST(TetherServiceTest, CameraReportsAndRequestsFollowTheClaim) {
    TetherRig rig;
    AppLogCapture log;
    struct Step {
        const char* what;
        std::function<void()> run;
        Names messages;
        Names devices; // what "listDevices" answers afterwards
        ConnectionState state;
        // Rows that leave this out expect a refusal.
        bool settings = false; // "getCameraSettings" answered afterwards
    };
    const Names none;
    const Names connected = {"1:usb-kavro-1/KAVRO TRODA"};
    // A host's disconnect ends the connection but leaves the camera claimed and listed, and a
    // host's connect does not bring the connection back. Here only removing the camera and
    // attaching it again does.
    const std::vector<Step> steps = {
        {"nothing reported", [] {}, none, none, ConnectionState::NOT_CONNECTED},
        {"shutdown before any connection", [&] { rig.service->shutdown(); }, none, none,
         ConnectionState::NOT_CONNECTED},
        {"unknown model", [&] { rig.service->handleCameraAdded(reported("Printer 3000")); }, none, none,
         ConnectionState::NOT_CONNECTED},
        {"camera attached", [&] { rig.attach(); }, {"deviceAdded"}, connected, ConnectionState::CONNECTED, true},
        {"second camera", [&] { rig.service->handleCameraAdded(reported("KAVRO TRODA7")); }, none, connected,
         ConnectionState::CONNECTED, true},
        {"host disconnects", [&] { rig.service->disconnectDevice(1, nullptr); }, none, connected,
         ConnectionState::NOT_CONNECTED},
        {"host connects: no reconnect", [&] { rig.service->connectDevice(2, nullptr); }, none, connected,
         ConnectionState::NOT_CONNECTED},
        {"camera removed", [&] { rig.detach(); }, {"deviceRemoved"}, none, ConnectionState::NOT_CONNECTED},
        {"removed again", [&] { rig.service->handleCameraRemoved("usb-kavro-1"); }, none, none,
         ConnectionState::NOT_CONNECTED},
        {"attached again", [&] { rig.attach(); }, {"deviceAdded"}, connected, ConnectionState::CONNECTED, true},
        {"info, idle",
         [&] {
             rig.service->getDeviceInfo(3, nullptr);
             rig.service->idle();
         },
         none, connected, ConnectionState::CONNECTED, true},
    };
    for (const auto& step : steps) {
        // The step's messages are gathered before the checks below, which put requests of their
        // own and so add replies to the record.
        const auto messages = sentBy(step.run);
        EXPECT_EQ(namesOf(messages), step.messages) << step.what;
        EXPECT_EQ(listed(rig), step.devices) << step.what;
        EXPECT_EQ(rig.wrapper->getConnectionState(), step.state) << step.what;
        EXPECT_EQ(settingsAnswered(rig), step.settings) << step.what;
        // The wrapper has a delegate exactly when settings can be answered, so one flag serves
        // both checks.
        EXPECT_EQ(rig.wrapper->getDelegate() != nullptr, step.settings) << step.what;
    }
    for (const auto& message : recorded::all()) {
        if (message.name == "deviceAdded") {
            EXPECT_EQ(message.text("device_id"), "usb-kavro-1");
            EXPECT_EQ(message.text("name"), "KAVRO TRODA");
        } else if (message.name == "deviceRemoved") {
            EXPECT_EQ(message.text("device_id"), "usb-kavro-1");
            EXPECT_EQ(message.element("name"), nullptr);
        }
    }
    EXPECT_TRUE(log.contains("warning: TetherService: did not recognise camera model 'Printer 3000'"));
    EXPECT_TRUE(log.contains("warning: TetherService: ignoring camera KAVRO TRODA7 because we are already connected"));
}

// A camera whose connect fails stays claimed (and unlisted) until it is removed; the host, never told of it, is not
// told of its removal either.
TEST(TetherServiceTest, AFailedConnectKeepsTheCameraClaimedUntilItIsRemoved) {
    TetherRig rig;
    rig.service->setConnectRetryDelays(std::chrono::hours(1), std::chrono::hours(1)); // no retry within the test
    // With 1000 refusals the fault does not wear off by itself during the test; it lasts until it
    // is cleared below.
    rig.camera->injectFault(simcam::op::GetDeviceInfo, simcam::Fault::respond(simcam::rc::GeneralError, 1000));
    AppLogCapture log;
    EXPECT_EQ(namesOf(sentBy([&] { rig.attach(); })), Names{});
    EXPECT_TRUE(log.contains("error: TetherService: connection failed"));
    EXPECT_FALSE(rig.delegate->connected);
    EXPECT_EQ(listed(rig), Names{}); // no device while the connect counts as running
    // The claim still belongs to the first camera, so another device is turned away even though no
    // connection exists.
    EXPECT_EQ(namesOf(sentBy([&] { rig.service->handleCameraAdded(reported("KAVRO TRODA")); })), Names{});
    EXPECT_EQ(namesOf(sentBy([&] { rig.detach(); })), Names{});
    // The removal has ended the claim, so the next attach is a fresh one. With the fault still in
    // place it would fail like the first.
    rig.camera->clearFaults();
    EXPECT_EQ(namesOf(sentBy([&] { rig.attach(); })), Names{"deviceAdded"});
    EXPECT_EQ(listed(rig), Names{"1:usb-kavro-1/KAVRO TRODA"});
    EXPECT_EQ(namesOf(sentBy([&] { rig.detach(); })), Names{"deviceRemoved"});
}

// A connect that fails while the camera stays attached is tried again, each time after a longer wait, until the
// camera is reached: the host then hears of it once.
TEST(TetherServiceTest, AFailedConnectIsTriedAgainUntilTheCameraIsReached) {
    TetherRig rig;
    // Delays of a few milliseconds let all the retries happen within the test.
    rig.service->setConnectRetryDelays(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
    // Each connect attempt uses up one refusal, so three fail and the fourth gets through, which
    // the log lines below confirm.
    rig.camera->injectFault(simcam::op::GetDeviceInfo, simcam::Fault::respond(simcam::rc::GeneralError, 3));
    AppLogCapture log;
    rig.attach();
    ASSERT_TRUE(recorded::waitForCount(1)) << "the camera was never reached";
    // Checked before the loop below, whose listing requests add "ok" replies to the record.
    EXPECT_EQ(recorded::names(), Names{"deviceAdded"});
    EXPECT_EQ(log.count("error: TetherService: connection failed"), 3u);
    EXPECT_TRUE(log.contains("info: TetherService: connecting again to KAVRO TRODA (attempt 4)"));
    // Listed once its connect has read the settings it caches, on the connect thread.
    Names devices;
    // The host can hear of the camera before it is listed, so the listing is asked for again until
    // it has an entry, for at most 20 seconds.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         devices.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
        devices = listed(rig);
    }
    EXPECT_EQ(devices, Names{"1:usb-kavro-1/KAVRO TRODA"});
    EXPECT_EQ(namesOf(sentBy([&] { rig.detach(); })), Names{"deviceRemoved"});
}

// Without a camera, "getCameraSettings" is answered as refused and the log says why.
TEST(TetherServiceTest, SettingsAskedForWithoutACameraAreRefusedSayingWhy) {
    TetherRig rig;
    AppLogCapture log;
    const auto messages = sentBy([&] { rig.service->getCameraSettings(9, nullptr); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 9);
    EXPECT_EQ(messages[0].name, "ok");
    EXPECT_EQ(messages[0].text("error"), "no camera is attached");
    // A refused reply still has its settings fields, with "-" in place of a value.
    EXPECT_EQ(messages[0].text("isoSpeed"), "-");
    EXPECT_TRUE(log.contains("warning: TetherService: getCameraSettings 9 refused: no camera is attached"));
}

// Once shut down, the service must answer no request, take no event or camera report, and bear a
// second shutdown without sending anything.
TEST(TetherServiceTest, ShutdownDropsTheConnectionAndThenNothingActs) {
    TetherRig rig;
    rig.attach();
    rig.takeCommands();
    EXPECT_EQ(namesOf(sentBy([&] { rig.service->shutdown(); })), Names{});
    rig.takeCommands(); // the session's close (below)
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    const auto after = sentBy([&] {
        rig.service->listDevices(1, nullptr);
        rig.service->doCapture(2, nullptr);
        rig.service->getCameraSettings(3, nullptr);
        rig.service->handleCameraRemoved("usb-kavro-1");
        rig.service->handlePtpEvent({0x4009, 0, 0, 0, 0, 0});
        rig.service->handleCameraAdded(reported("KAVRO TRODA"));
        rig.service->shutdown();
    });
    EXPECT_EQ(namesOf(after), Names{});
    // The messages alone would not show a capture or a read that still reached the camera; the
    // command list does.
    EXPECT_TRUE(rig.takeCommands().empty());
}

// The camera's session ends with the program, so that the next program finds the camera free.
TEST(TetherServiceTest, ShutdownClosesTheCamerasSession) {
    TetherRig rig;
    rig.attach();
    // Makes sure that a session is open, so that its absence at the end is the work of the
    // shutdown.
    ASSERT_TRUE(rig.camera->sessionId());
    rig.takeCommands();
    rig.service->shutdown();
    // The whole list is compared, so shutdown may send this one command and no other.
    EXPECT_EQ(rig.takeCommands(), (std::vector<std::pair<uint16_t, uint32_t>>{{simcam::op::CloseSession, 0}}));
    EXPECT_FALSE(rig.camera->sessionId());
}

// A 0x4006 event names a property in its parameter, and a property the service watches costs one
// read of its description. For 0xABCD500A the upper half is dropped, which leaves 0x500A. The rows
// without reads name properties whose change this path does not follow up.
TEST(TetherServiceTest, PropertyEventsRefreshExactlyTheirSetting) {
    struct Case {
        uint32_t parameter;
        std::vector<std::pair<uint16_t, uint32_t>> reads;
    };
    const std::vector<Case> cases = {
        {0x500A, {{PropDesc, 0x500A}}},
        {0x5013, {{PropDesc, 0x5013}}},
        {0xD004, {{PropDesc, 0xD004}}},
        {0xABCD500A, {{PropDesc, 0x500A}}}, // only the low 16 bits count
        {0xD610, {}},
        {0x5005, {}},
    };
    TetherRig rig;
    rig.attach();
    rig.takeCommands();
    for (const auto& c : cases) {
        // The reads run on the service's refresher: an event that reads nothing is followed by one that does.
        rig.service->handlePtpEvent({0x4006, 0, 0, c.parameter, 0, 0});
        auto expected = c.reads;
        if (expected.empty()) {
            // The absence of a read gives nothing to wait for, so a second event causes one that
            // can be awaited. A read wrongly made for the first event would then turn up in the
            // list and break the comparison.
            rig.service->handlePtpEvent({0x4006, 0, 0, 0x500A, 0, 0});
            expected.emplace_back(PropDesc, 0x500A);
        }
        std::vector<std::pair<uint16_t, uint32_t>> reads;
        EXPECT_TRUE(kavro_test::waitUntil([&] {
            // Every poll empties the command list, so the reads are collected across polls. The
            // test for at least the expected number lets a surplus read through to the comparison
            // below, where it fails.
            for (const auto& command : rig.takeCommands()) reads.push_back(command);
            return reads.size() >= expected.size();
        }));
        EXPECT_EQ(reads, expected) << std::hex << c.parameter;
    }
    rig.service->handlePtpEvent({0x4002, 0, 0, 0x500A, 0, 0});
    EXPECT_TRUE(rig.takeCommands().empty());
}

// Captures through the service take the cached settings and the library's reads; the camera's announcements come
// back as downloads.
TEST(TetherServiceTest, CapturesAndDownloadsWhatTheCameraAnnounces) {
    TetherRig rig;
    // Both properties have to be set before the attach, because the service caches them when it
    // connects and the capture uses the cached values.
    rig.setProperty(0x500A, simcam::PtpValue::u16(2));                        // FOCUS_MODE_MF: no autofocus step
    rig.setProperty(0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 1)); // FILE_FORMAT_DNG_JPG
    // Has the simulated camera produce two files for one release, in line with the format property
    // set above.
    rig.camera->update(
        [](simcam::CameraState& state) { state.capture.fileFormat = simcam::CaptureScript::FileFormat::DNG_JPG; });
    rig.attach();
    rig.takeCommands();
    const auto messages = sentBy([&] {
        rig.service->doCapture(1, nullptr);
        // Settling inside the step makes the download messages count as the step's own.
        rig.settle();
    });
    // The first file is complete before the host hears of the second, so the two transfers do not
    // interleave.
    EXPECT_EQ(namesOf(messages),
              (Names{"objectWasAdded", "fileDownloadComplete", "objectWasAdded", "fileDownloadComplete"}));
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].text("file_name"), "IMG_0001.DNG");
    EXPECT_EQ(messages[2].text("file_name"), "IMG_0002.JPG");
    EXPECT_EQ(messages[0].number("has_sidecar"), 1);
    EXPECT_EQ(messages[2].number("capture_id"), 3);
    EXPECT_EQ(messages[3].text("file_path"), (rig.cache / "IMG_0002.JPG").string());
    using C = std::vector<std::pair<uint16_t, uint32_t>>;
    const std::pair<uint16_t, uint32_t> info{0x1008, TransferObjectHandle}, object{0x101B, TransferObjectHandle},
        end{0x9007, 0};
    // Each pass of the transfers ends where the camera says it holds nothing more: one or two passes, as the two
    // announcements fall.
    auto commands = rig.takeCommands();
    // Searches from the end for the last command that is not an object info; its distance from the
    // end is the number of closing looks. A list ending in end, info, info gives 2, and the resize
    // below cuts those two off, leaving the capture and its two transfers.
    const auto probes =
        std::find_if(commands.rbegin(), commands.rend(), [&](const auto& command) { return command != info; });
    const auto lastLooks = static_cast<size_t>(probes - commands.rbegin());
    EXPECT_TRUE(lastLooks == 1 || lastLooks == 2) << lastLooks;
    commands.resize(commands.size() - lastLooks);
    // The 0 beside 0x9004 goes with manual focus; a capture with the autofocus step sends 1 first.
    EXPECT_EQ(commands, (C{{0x9004, 0}, info, object, end, info, object, end}));
}

TEST(TetherServiceTest, TheBulbProgramOfTheOrvan5FamilyIsReadThroughTheLibrary) {
    struct Case {
        uint16_t program; // the camera's exposure-program value
        std::optional<uint32_t> bulbTime;
        std::vector<std::pair<uint16_t, uint32_t>> operations;
    };
    // The program picks the release command, and for 516 the bulb time picks its parameter:
    // 0xFFFFFFFF gives 0x9019 with 0, and 20 gives 0x9019 with 1. Program 512 releases with 0x100E
    // and must not read 0xD628, although a time is set there.
    const std::vector<Case> cases = {
        {516, 0xFFFFFFFF, {{PropDesc, 0x500E}, {simcam::op::GetDevicePropValue, 0xD628}, {0x9019, 0}}},
        {516, 20, {{PropDesc, 0x500E}, {simcam::op::GetDevicePropValue, 0xD628}, {0x9019, 1}}},
        {512, 20, {{PropDesc, 0x500E}, {0x100E, 0}}},
    };
    for (const auto& c : cases) {
        TetherRig rig({"KAVRO ORVAN5", "KAVRO ORVAN5", false});
        rig.setProperty(0x500E, simcam::PtpValue::u16(c.program));
        if (c.bulbTime) rig.setProperty(0xD628, simcam::PtpValue::u32(*c.bulbTime));
        rig.camera->update([](simcam::CameraState& state) { state.capture.size = 100; });
        rig.attach();
        rig.takeCommands();
        rig.service->doCapture(1, nullptr);
        rig.settle();
        auto commands = rig.takeCommands();
        // Erasing keeps the order of the remaining commands, so the comparison still proves that
        // the program is read before the release.
        std::erase_if(commands, [](const auto& command) { // the download of what was shot
            return command.first == 0x1008 || command.first == 0x101B || command.first == 0x9007;
        });
        EXPECT_EQ(commands, c.operations) << c.program;
    }
}

TEST(TetherServiceTest, SetupLibkavroRoutesTheLibraryLogIntoTheApplicationLog) {
    AppLogCapture log;
    kavro_test::TempDir cache;
    auto delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    const auto wrapper = setupLibkavro(delegate, cache.path());
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_TRUE(log.contains("info: LIBKAVRO: libkavro initialized successfully"));
    EXPECT_TRUE(std::filesystem::is_directory(cache / "cached")); // the file store shares the cache folder
    // The instance is held outside the test and would outlive it, so it is let go while the log
    // capture and the cache folder still exist.
    libkavroInstance.reset();
}

} // namespace
