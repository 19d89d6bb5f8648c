/*
 * Drives the service on a simulated camera and checks the "cameraSettingsChanged" messages it
 * sends unasked, along with the texts that reports and replies carry. A test changes a property
 * through the rig and then waits on the recorded messages, because the report comes from another
 * thread. The message record shows what the host heard, and the camera's command list shows what
 * was read for it. Taking the commands empties their list, so a count covers only what came since
 * the last take.
 */
#include "TetherService.h"

#include "simcam/Codes.h"
#include "support/RecordedMessages.h"
#include "support/TetherRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using kavro_test::TetherRig;
using namespace std::chrono_literals;
namespace recorded = kavro_test::recordedMessages;

namespace {

constexpr uint16_t GetPropValue = simcam::op::GetDevicePropValue;

// Counts over the whole record, so a caller interested in a new report has to ask for one more
// than it has already seen.
size_t reportsSent() {
    size_t count = 0;
    for (const auto& name : recorded::names()) count += name == "cameraSettingsChanged";
    return count;
}

// Waits up to `limit` for the number of settings reports to reach `count`; returns the number then.
size_t waitForReports(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reportsSent() < count && std::chrono::steady_clock::now() < deadline) {
        // Any new message ends this wait, not just a settings report, so the loop counts again
        // after it. A report that lands between the loop's check and the size taken here would not
        // end the wait, but the 50 ms limit brings the loop round to see it.
        recorded::waitForCount(recorded::all().size() + 1, std::chrono::milliseconds(50));
    }
    return reportsSent();
}

// A report is expected only where the host wants a connection and there is a reason to build one:
// a mark, or polling without a mark. The expected counts start from zero in each case, so a new
// rig has to begin with an empty message record.
TEST(SettingsReportsTest, TheThreadReportsWhileTheHostWantsAConnection) {
    struct Case {
        bool poll;
        bool hostWants;
        bool mark;
        size_t reports;
        std::chrono::milliseconds within;
    };
    const std::vector<Case> cases = {
        {false, false, true, 0, 700ms}, {false, true, false, 0, 700ms},  {false, true, true, 1, 3000ms},
        {true, true, false, 1, 3000ms}, {true, false, false, 0, 1500ms},
    };
    for (const auto& c : cases) {
        TetherRig rig({"KAVRO TRODA", "KAVRO TRODA (Nr 441)", c.poll});
        rig.attach();
        if (c.hostWants) rig.service->connectDevice(1, nullptr);
        if (c.mark) rig.changeProperty(0xD610, simcam::PtpValue::u32(800));
        EXPECT_EQ(waitForReports(c.reports, c.within), c.reports) << c.poll << c.hostWants << c.mark;
        if (c.reports == 0) continue;
        const auto messages = recorded::all();
        const auto report = std::find_if(messages.begin(), messages.end(),
                                         [](const auto& m) { return m.name == "cameraSettingsChanged"; });
        // The report answers no request and so carries id 0, whereas a reply repeats the id of its
        // request.
        EXPECT_EQ(report->id, 0);
        // 400 is what the simulated camera holds when the case changes nothing.
        EXPECT_EQ(report->text("isoSpeed"), c.mark ? "800" : "400");
        EXPECT_EQ(report->text("aperture"), "2.1");
        EXPECT_EQ(report->text("shutter"), "1/125");
        EXPECT_EQ(report->text("whiteBalance"), "Daylight");
    }
}

TEST(SettingsReportsTest, MarksWithinOnePeriodMakeOneBuildAndEqualTextsAreNotSentAgain) {
    TetherRig rig;
    rig.attach();
    rig.service->connectDevice(1, nullptr);
    // Drops the commands of attaching and connecting, so that the count below sees only the reads
    // made for the report.
    rig.takeCommands();
    rig.changeProperty(0xD610, simcam::PtpValue::u32(800));
    rig.changeProperty(0xD60E, simcam::PtpValue::integer(simcam::dt::INT32, 560)); // unchanged, marked all the same
    ASSERT_EQ(waitForReports(1, 3000ms), 1u);
    // Asking for one report more than expected makes the wait run its full time, so a surplus
    // report would show up as 2.
    EXPECT_EQ(waitForReports(2, 700ms), 1u);
    EXPECT_EQ(TetherRig::count(rig.takeCommands(), GetPropValue, 0xD610), 1u);

    rig.changeProperty(0xD610, simcam::PtpValue::u32(800)); // a mark, the same texts
    EXPECT_EQ(waitForReports(2, 700ms), 1u);
    // The second read shows that the mark was acted on: the report was built and then held back
    // because its texts were the same.
    EXPECT_EQ(TetherRig::count(rig.takeCommands(), GetPropValue, 0xD610), 1u);

    rig.setProperty(0x5005, simcam::PtpValue::u16(2)); // white balance alone marks nothing
    rig.changeProperty(0x5005, simcam::PtpValue::u16(2));
    EXPECT_EQ(waitForReports(2, 700ms), 1u);
    // A report carries all four texts, so the mark of 0xD611 also brings along the white balance
    // that was changed earlier.
    rig.changeProperty(0xD611, simcam::PtpValue::u32(0)); // ... until an exposure property changes
    EXPECT_EQ(waitForReports(2, 3000ms), 2u);
    EXPECT_EQ(recorded::all().back().text("whiteBalance"), "Cloudy");
}

TEST(SettingsReportsTest, TheHostsOwnRequestNeitherSuppressesNorCausesAReport) {
    TetherRig rig;
    rig.service->getCameraSettings(4, nullptr); // no camera: refused, and no report
    ASSERT_EQ(recorded::all().size(), 1u);
    EXPECT_EQ(recorded::all().front().text("error"), "no camera is attached");
    recorded::clear();
    rig.attach();
    rig.service->getCameraSettings(5, nullptr);
    const auto reply = recorded::all().back();
    EXPECT_EQ(reply.name, "ok");
    EXPECT_EQ(reply.id, 5);
    // The four texts are joined without a separator: "400", "2.1", "1/125" and "Daylight". The
    // next test writes its expectations the same way.
    EXPECT_EQ(reply.text("isoSpeed") + reply.text("aperture") + reply.text("shutter") + reply.text("whiteBalance"),
              "4002.11/125Daylight");
    rig.service->connectDevice(1, nullptr);
    rig.changeProperty(0xD610, simcam::PtpValue::u32(400)); // same texts as the reply: still reported
    EXPECT_EQ(waitForReports(1, 3000ms), 1u);
    rig.service->getCameraSettings(6, nullptr);
    // The texts equal those of the report just sent, and the reply in between does not count, so
    // no second report follows.
    rig.changeProperty(0xD610, simcam::PtpValue::u32(400));
    EXPECT_EQ(waitForReports(2, 700ms), 1u);
}

TEST(SettingsReportsTest, TextsPerCameraFamilyAndForWhatCannotBeRead) {
    struct Case {
        const char* product;
        const char* model;
        std::vector<std::pair<uint16_t, simcam::PtpValue>> properties;
        std::optional<uint16_t> failingOperation; // refused once, at the report's first use of it
        std::string texts;                        // iso, aperture, shutter, white balance
        std::vector<uint32_t> unread;             // properties the report must not read
    };
    using V = simcam::PtpValue;
    const auto i32 = [](int32_t value) { return V::integer(simcam::dt::INT32, value); };
    const char* ruvel = "KAVRO RUVEL (Nr 045)";
    // A "-" stands for a text that could not be had, as for the aperture value -5000. On the RUVEL
    // the shutter text for 1855 also depends on 0xD040: 500 gives 1/125 and 400 gives 1/160. With
    // 0xFFFFFFFF the text is "B" and 0xD040 must not be read.
    const std::vector<Case> cases = {
        {"KAVRO TRODA", "KAVRO TRODA (Nr 441)", {}, std::nullopt, "4002.11/125Daylight", {}},
        {"KAVRO TRODA", "KAVRO TRODA (Nr 441)", {}, GetPropValue, "-2.11/125Daylight", {}},
        {"KAVRO TRODA", "KAVRO TRODA (Nr 441)", {}, simcam::op::GetDevicePropDesc, "4002.11/125", {}},
        {"KAVRO TRODA", "KAVRO TRODA (Nr 441)", {{0xD60E, i32(-5000)}}, std::nullopt, "400-1/125Daylight", {}},
        {"KAVRO RUVEL", ruvel, {{0xD60C, i32(1855)}}, std::nullopt, "4002.11/125Daylight", {}},
        {"KAVRO RUVEL", ruvel, {{0xD60C, i32(1855)}, {0xD040, V::u32(500)}}, std::nullopt, "4002.11/125Daylight", {}},
        {"KAVRO RUVEL", ruvel, {{0xD60C, i32(1855)}, {0xD040, V::u32(400)}}, std::nullopt, "4002.11/160Daylight", {}},
        {"KAVRO RUVEL", ruvel, {{0xD60C, V::u32(0xFFFFFFFF)}}, std::nullopt, "4002.1BDaylight", {0xD040}},
        {"KAVRO ORVAN5", "KAVRO ORVAN5", {}, std::nullopt, "400-1/125Daylight", {0xD60E}},
        {"KAVRO ORVAN5", "KAVRO ORVAN5", {{0x500E, V::u16(512)}}, std::nullopt, "400-BDaylight", {0xD60E, 0xD60C}},
        {"KAVRO ORVAN5", "KAVRO ORVAN5", {{0x500E, V::u16(516)}}, std::nullopt, "400-TDaylight", {0xD60E, 0xD60C}},
    };
    for (const auto& c : cases) {
        TetherRig rig({c.product, c.model, false});
        for (const auto& [code, value] : c.properties) rig.setProperty(code, value);
        rig.attach();
        rig.takeCommands();
        // Injected after attaching, whose own reads could otherwise use up the single refusal.
        if (c.failingOperation) rig.camera->injectFault(*c.failingOperation, simcam::Fault::respond(0x2002));
        const auto built = rig.service->buildCameraSettingsTable();
        ASSERT_TRUE(built) << c.model;
        EXPECT_EQ(built->first, c.texts) << c.model << " " << c.texts;
        const auto commands = rig.takeCommands();
        // Right texts would not reveal a needless read, so the camera's command list is checked as
        // well.
        for (uint32_t code : c.unread) EXPECT_EQ(TetherRig::count(commands, GetPropValue, code), 0u) << c.texts;
    }
}

} // namespace
