/*
 * Runs runCaptureSequence() against a simulated camera and compares the outcome with a table row:
 * the operations the camera received, whether the run took at least a second, and the lines it
 * logged. The model name, the focus and drive settings and, on some models, the exposure program
 * choose the path. Properties and faults must be in place on the rig before the run, and the log
 * capture starts after them so that it holds the lines of the sequence alone.
 */
#include "CaptureSequence.h"

#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/TransferCameraRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::TransferCameraRig;
using libkavro::SettingValue;
using Operations = std::vector<std::pair<uint16_t, uint32_t>>;

namespace {

// In Operations each code is paired with a number: the stage for Release, the property code for
// PropValue, and 0 or 1 for Bulb.
constexpr uint16_t Release = simcam::vop::KAReleaseStages, Bulb = simcam::vop::KAControlBulbExposure,
                   Initiate = simcam::op::InitiateCapture, PropValue = simcam::op::GetDevicePropValue;

constexpr auto sv = [](int value) { return static_cast<SettingValue>(value); };

TEST(CaptureSequenceTest, EachModelShootsItsOwnWay) {
    struct Case {
        const char* model; // the PTP model name
        int focus;
        int drive;
        std::optional<int> program;   // the EXPOSURE_PROGRAM read, if it succeeds
        std::optional<uint32_t> bulb; // property 0xD628, if the camera has it
        uint16_t failing = 0;         // an operation the camera refuses once
        uint32_t failingStage = 0;    // ... at this stage (for 0x9004)
        // The complete list in order, so an extra operation fails the row just as a missing one
        // does.
        Operations operations;
        bool paused;
        std::vector<std::string> log;
    };
    // On TRODA models a refused stage 1 skips the pause, but stages 2 and 0 still follow; a
    // refused stage 2 comes after the pause. On RUVEL a refused stage 12 ends the run with no
    // stage 13 and no log line. On ORVAN5, program 6 reads 0xD628 first: 0xFFFFFFFF leads to Bulb
    // 0, 30 leads to Bulb 1, and a missing property ends the run silently. HESMO7 takes the single
    // Release 0 even with focus 556 and drive 340.
    const std::vector<Case> cases = {
        {"KAVRO TRODA7",
         556,
         0,
         {},
         {},
         0,
         0,
         {{Release, 1}, {Release, 2}, {Release, 0}},
         true,
         {"info: TetherService: capture success"}},
        {"KAVRO TRODA (Nr 441)",
         0,
         0,
         {},
         {},
         Release,
         1,
         {{Release, 1}, {Release, 2}, {Release, 0}},
         false,
         {"error: TetherService: failed to push AF control", "info: TetherService: capture success"}},
        {"KAVRO TRODA (Nr 441)",
         556,
         0,
         {},
         {},
         Release,
         2,
         {{Release, 1}, {Release, 2}, {Release, 0}},
         true,
         {"error: TetherService: failed to release AF control", "info: TetherService: capture success"}},
        {"KAVRO TRODA7", 557, 0, {}, {}, 0, 0, {{Release, 0}}, false, {"info: TetherService: capture success"}},
        {"KAVRO RUVEL (Nr 045)",
         0,
         340,
         {},
         {},
         0,
         0,
         {{Release, 12}, {Release, 13}},
         false,
         {"info: TetherService: continous start success", "info: TetherService: continous end success"}},
        {"KAVRO RUVEL (Nr 045)", 0, 342, {}, {}, Release, 12, {{Release, 12}}, false, {}},
        {"KAVRO RUVEL (Nr 045)", 0, 343, {}, {}, 0, 0, {{Release, 0}}, false, {"info: TetherService: capture success"}},
        {"KAVRO ORVAN5",
         0,
         0,
         6,
         0xFFFFFFFF,
         0,
         0,
         {{PropValue, 0xD628}, {Bulb, 0}},
         false,
         {"info: TetherService: capture success"}},
        {"KAVRO ORVAN5-N",
         0,
         0,
         6,
         30,
         0,
         0,
         {{PropValue, 0xD628}, {Bulb, 1}},
         false,
         {"info: TetherService: capture success"}},
        {"KAVRO ORVAN5", 0, 0, 6, {}, 0, 0, {{PropValue, 0xD628}}, false, {}},
        {"KAVRO ORVAN5", 0, 0, 3, {}, 0, 0, {{Initiate, 0}}, false, {"info: TetherService: capture success"}},
        {"KAVRO ORVAN5", 0, 0, {}, {}, Initiate, 0, {{Initiate, 0}}, false, {"info: TetherService: capture failed"}},
        {"KAVRO HESMO7", 556, 340, {}, {}, 0, 0, {{Release, 0}}, false, {"info: TetherService: capture success"}},
    };
    for (const auto& c : cases) {
        TransferCameraRig rig(c.model);
        // Without a value the property is not added to the camera, which is what makes the read of
        // 0xD628 fail in the row that stops after it.
        if (c.bulb) rig.addProperty(0xD628, simcam::PtpValue::u32(*c.bulb));
        if (c.failing == Release) {
            // Refuse exactly the given stage: let the earlier stages of the sequence pass first.
            const auto stages = c.failingStage == 2 ? 1u : 0u;
            // Faults for one operation are used in the order they were injected. For stage 2, a
            // blank Fault is spent on stage 1 and the refusal then meets stage 2. Stages 1 and 12
            // are the first Release of their run and need no blank one.
            for (unsigned i = 0; i < stages; ++i) rig.rig.camera->injectFault(Release, simcam::Fault{});
            rig.rig.camera->injectFault(Release, simcam::Fault::respond(simcam::rc::GeneralError));
        } else if (c.failing) {
            rig.rig.camera->injectFault(c.failing, simcam::Fault::respond(simcam::rc::GeneralError));
        }
        const ExposureProgramReader program = [&]() -> std::optional<libkavro::SettingResult> {
            // Stands for a failed read of the program. The ORVAN5 row without a program shows that
            // the sequence then falls back to InitiateCapture.
            if (!c.program) return std::nullopt;
            libkavro::SettingResult result;
            result.current = sv(*c.program);
            return result;
        };
        AppLogCapture log;
        // steady_clock cannot be set back or forward, so a change of the system time during the
        // run does not distort the measured pause.
        const auto start = std::chrono::steady_clock::now();
        runCaptureSequence(*rig.access, sv(c.focus), sv(c.drive), program);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rig.receivedOperations(), c.operations) << c.model << " " << c.focus << " " << c.drive;
        // Comparing with the bool tests both directions: a paused row must last at least one
        // second, and any other row must finish in less.
        EXPECT_EQ(elapsed >= std::chrono::seconds(1), c.paused) << c.model << " " << c.focus;
        EXPECT_EQ(log.lines(), c.log) << c.model << " " << c.focus << " " << c.drive;
    }
}

TEST(CaptureSequenceTest, NothingWithoutAConnection) {
    CameraAccess access([] { return std::shared_ptr<libkavro::ConnectionServiceImpl>(); });
    AppLogCapture log;
    // The program reader gives nothing either. The sequence has to return without a log line,
    // neither success nor failure.
    runCaptureSequence(access, sv(0), sv(0), [] { return std::nullopt; });
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
