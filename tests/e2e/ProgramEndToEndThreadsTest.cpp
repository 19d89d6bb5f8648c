// The program's main job proven from outside: kavro-tether as the host runs it, against a simulated camera on a
// temporary USB bus. Every scenario ends with the program's clean exit: status 0, standard output holding only
// frames as the independent decoder reads them, and no sanitizer report.
#include "support/ProgramRig.h"

#include "ElementText.h"

#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace {

using kavro_test::frameNumber;
using kavro_test::frameText;
using kavro_test::ProgramRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The camera's default location id, read as a signed number.
constexpr const char* DeviceId = "1048577";
// The "listDevices" reply's data while the camera is connected.
const std::string ListedCamera = "{devices = {[1] = {device_id = \"1048577\", name = \"KAVRO TRODA7\"}}}";

// Attaches the camera, starts the program and waits for the camera's announcement.
void startConnected(ProgramRig& rig) {
    rig.attach();
    rig.start();
    ASSERT_NE(rig.expect("deviceAdded", 0), nullptr) << rig.host->standardError();
}

// Announced and listed: the connect has also read the focus mode, file format and drive mode a capture follows
// (they come after the announcement, and a slow build would otherwise capture with the defaults).
void startReady(ProgramRig& rig) {
    startConnected(rig);
    ASSERT_NE(rig.listDevicesUntilListed(90), nullptr) << rig.host->standardError();
}

// The four texts of a settings table, in the order iso, aperture, shutter, white balance.
std::string settingsTexts(const tether_host::HostFrame& frame) {
    return frameText(frame, "isoSpeed") + " " + frameText(frame, "aperture") + " " + frameText(frame, "shutter") + " " +
           frameText(frame, "whiteBalance");
}

struct Scenario {
    const char* label; // the test's name
    const char* name;
    std::function<void(ProgramRig&)> run;
};

const Scenario Scenarios[] = {
    {"AttachedBeforeStart", "a camera attached before the start is announced and listed",
     [](ProgramRig& rig) {
         startConnected(rig);
         const auto* listed = rig.listDevicesUntilListed(5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(tether_host::elementText(*listed->data), ListedCamera);
     }},
    {"ManualFocusCapture", "a capture in manual focus is downloaded byte for byte and reported",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: no autofocus stages
         const auto shot = rig.queueShot("KV000001.JPG", 5'000'000);
         startReady(rig);
         rig.send(6, "connectDevice");
         rig.send(7, "doCapture");
         const auto* added = rig.expect("objectWasAdded");
         ASSERT_NE(added, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameNumber(*added, "capture_id"), 2.0);
         EXPECT_EQ(frameText(*added, "file_name"), "KV000001.JPG");
         EXPECT_EQ(frameNumber(*added, "has_sidecar"), 0.0);
         EXPECT_EQ(frameText(*added, "image_orientation"), "BC");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameNumber(*complete, "capture_id"), 2.0);
         const fs::path path = frameText(*complete, "file_path");
         EXPECT_EQ(path, rig.cacheFolder() / "KV000001.JPG");
         rig.expectFileIsObject(path, shot);
         // The transfer holds the request lock: its three operations follow each other with nothing between.
         const auto commands = rig.commandsReceived();
         const uint16_t transfer[] = {simcam::op::GetObjectInfo, simcam::op::GetObject,
                                      simcam::vop::KAEndRequestObjectTransfer};
         EXPECT_NE(std::search(commands.begin(), commands.end(), std::begin(transfer), std::end(transfer)),
                   commands.end());
         EXPECT_EQ(std::count(commands.begin(), commands.end(), simcam::vop::KAReleaseStages), 1);
         EXPECT_TRUE(rig.filesOutsideCache().empty());
     }},
    {"SettingsReports", "a changed exposure property is reported once, only while the host wants a connection",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.changeProperty(0xD610, simcam::PtpValue::u32(400));
         EXPECT_FALSE(rig.arrives("cameraSettingsChanged", 1000ms));
         rig.send(6, "connectDevice");
         rig.changeProperty(0xD610, simcam::PtpValue::u32(400));
         const auto* report = rig.expect("cameraSettingsChanged", 0, 10s);
         ASSERT_NE(report, nullptr) << rig.host->standardError();
         EXPECT_EQ(settingsTexts(*report), "400 5.6 1/125 Auto");
         rig.changeProperty(0xD610, simcam::PtpValue::u32(400)); // the same texts: not sent again
         EXPECT_FALSE(rig.arrives("cameraSettingsChanged", 1000ms));
         rig.send(9, "getCameraSettings");
         const auto* reply = rig.expect("ok", 9, 10s);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(settingsTexts(*reply), "400 5.6 1/125 Auto");
     }},
    {"UnplugAndReplug", "an idle camera unplugged is reported removed, and announced again when plugged in",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.unplug();
         const auto* removed = rig.expect("deviceRemoved", 0);
         ASSERT_NE(removed, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*removed, "device_id"), DeviceId);
         rig.send(5, "listDevices");
         const auto* listed = rig.expect("ok", 5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(listed->line(), "5 \"ok\" {devices = {}}");
         rig.plug();
         const auto* again = rig.expect("deviceAdded", 0);
         ASSERT_NE(again, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*again, "device_id"), DeviceId);
     }},
    {"EscapingObjectName", "an object whose name climbs out of the cache folder keeps its temporary name there",
     [](ProgramRig& rig) {
         const auto shot = rig.queueShot("../../x.JPG", 100'000);
         startReady(rig);
         rig.send(7, "doCapture");
         const auto* added = rig.expect("objectWasAdded");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(added, nullptr) << rig.host->standardError();
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         const fs::path path = frameText(*complete, "file_path");
         EXPECT_EQ(path.parent_path(), rig.cacheFolder());
         EXPECT_EQ(path.extension(), ".JPG");
         EXPECT_NE(path.filename(), "x.JPG");
         EXPECT_EQ(frameText(*added, "file_name"), path.filename().string());
         rig.expectFileIsObject(path, shot);
         EXPECT_TRUE(rig.filesOutsideCache().empty());
     }},
    {"AutofocusAndPairs",
     "autofocus presses, waits a second and releases before the shot; DNG+JPG makes two reports with a sidecar",
     [](ProgramRig& rig) {
         rig.setProperty(0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 1)); // file format: DNG+JPG
         rig.camera->update(
             [](simcam::CameraState& state) { state.capture.fileFormat = simcam::CaptureScript::FileFormat::DNG_JPG; });
         startReady(rig);
         const auto sent = ProgramRig::Clock::now();
         rig.send(7, "doCapture");
         for (int file = 0; file < 2; ++file) {
             const auto* added = rig.expect("objectWasAdded");
             ASSERT_NE(added, nullptr) << rig.host->standardError();
             EXPECT_EQ(frameNumber(*added, "has_sidecar"), 1.0);
             const auto* complete = rig.expect("fileDownloadComplete");
             ASSERT_NE(complete, nullptr) << rig.host->standardError();
             EXPECT_EQ(frameNumber(*complete, "capture_id"), frameNumber(*added, "capture_id"));
         }
         EXPECT_GE(ProgramRig::Clock::now() - sent, 1s);
         EXPECT_EQ(rig.firstParameters(simcam::vop::KAReleaseStages), (std::vector<uint32_t>{1, 2, 0}));
         EXPECT_EQ(rig.imagesInCache().size(), 2u);
     }},
    {"BusyRelease", "a release answered busy twice is tried again: the capture and the download still happen",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: the release is the only stage
         const auto shot = rig.queueShot("KV000003.JPG", 100'000);
         startReady(rig);
         rig.camera->injectFault(simcam::vop::KAReleaseStages, simcam::Fault::respond(simcam::rc::DeviceBusy, 2));
         const auto sent = ProgramRig::Clock::now();
         rig.send(7, "doCapture");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         EXPECT_GE(ProgramRig::Clock::now() - sent, 1400ms); // two pauses between the three attempts
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         EXPECT_EQ(rig.firstParameters(simcam::vop::KAReleaseStages), (std::vector<uint32_t>{0, 0, 0}));
     }},
    {"UnplugDuringADownload", "a camera unplugged in the middle of a download is reported removed; no image is left",
     [](ProgramRig& rig) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
         const uint64_t size = 20'000'000;
#else
         const uint64_t size = 100'000'000;
#endif
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         rig.queueShot("KV000004.JPG", size);
         simcam::Fault unplug;
         unplug.unplugAfter = size / 2;
         rig.camera->injectFault(simcam::op::GetObject, unplug);
         startReady(rig);
         rig.send(7, "doCapture");
         const auto* removed = rig.expect("deviceRemoved", 0, 60s);
         ASSERT_NE(removed, nullptr) << rig.host->standardError();
         rig.send(8, "listDevices");
         const auto* listed = rig.expect("ok", 8);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(listed->line(), "8 \"ok\" {devices = {}}");
         EXPECT_FALSE(rig.arrives("objectWasAdded", 500ms));
         EXPECT_FALSE(rig.arrives("fileDownloadComplete", 0ms));
         EXPECT_TRUE(rig.imagesInCache().empty());
     }},
    {"DisconnectDuringASlowRelease", "a disconnect while the release waits for its answer leaves the host answered",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         startReady(rig);
         rig.send(6, "connectDevice");
         simcam::Fault slow;
         slow.gate = std::make_shared<simcam::Gate>();
         rig.camera->injectFault(simcam::vop::KAReleaseStages, slow);
         rig.send(7, "doCapture");
         ASSERT_TRUE(slow.gate->waitUntilReached(10s));
         rig.send(8, "disconnectDevice");
         const auto sent = ProgramRig::Clock::now();
         rig.send(9, "listDevices");
         const auto* listed = rig.expect("ok", 9, 10s);
         slow.gate->open(); // the camera answers now, too late for anyone
         ASSERT_NE(listed, nullptr);
         EXPECT_LT(ProgramRig::Clock::now() - sent, 1s);
     }},
    {"OtherDevicesAndASecondCamera",
     "another vendor's device and one without PTP are ignored, and so is a second camera",
     [](ProgramRig& rig) {
         auto otherVendor = rig.announcement();
         otherVendor.vendorId = 0x1234;
         otherVendor.locationId = 0x00200001;
         rig.attachOther(otherVendor);
         auto noPtp = rig.announcement();
         noPtp.ptp = false;
         noPtp.locationId = 0x00200002;
         rig.attachOther(noPtp);
         rig.start();
         EXPECT_FALSE(rig.arrives("deviceAdded", 1500ms));
         rig.attach();
         const auto* added = rig.expect("deviceAdded", 0);
         ASSERT_NE(added, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*added, "device_id"), DeviceId);
         auto second = rig.announcement();
         second.locationId = 0x00200003;
         rig.attachOther(second);
         EXPECT_FALSE(rig.arrives("deviceAdded", 1500ms));
         const auto* listed = rig.listDevicesUntilListed(5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(tether_host::elementText(*listed->data), ListedCamera);
     }},
    {"Shutdown", "shutdown ends the program without a reply",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.send(10, "shutdown");
         rig.expectCleanExit();
         EXPECT_EQ(rig.host->frameCount(), 1u); // the announcement alone
     }},
    {"EndOfInput", "the end of input ends the program with a camera connected",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.host->closeInput();
         rig.expectCleanExit();
     }},
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class ProgramEndToEndThreadsTest : public testing::TestWithParam<Scenario> {};

TEST_P(ProgramEndToEndThreadsTest, Runs) {
    const Scenario& scenario = GetParam();
    SCOPED_TRACE(scenario.name);
    ProgramRig rig;
    scenario.run(rig);
    if (!rig.host) return;
    rig.host->closeInput();
    // Raw standard output, decoded independently, holds only frames; no sanitizer spoke.
    rig.expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ProgramEndToEndThreadsTest, testing::ValuesIn(Scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

} // namespace
