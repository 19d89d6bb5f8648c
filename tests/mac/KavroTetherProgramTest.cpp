#include "DoDozORTable.h"
#include "ElementText.h"
#include "HostScript.h"
#include "TetherHost.h"
#include "mac/HostFrames.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using kavro_test::TempDir;
using tether_host::TetherHost;
namespace fs = std::filesystem;

// The build tree's programs, found from this test program's place in it.
fs::path buildTree() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }
fs::path programPath() { return buildTree() / "mac" / "kavro-tether" / "kavro-tether"; }
fs::path tetherHostPath() { return buildTree() / "tools" / "tether-host" / "tether-host"; }
fs::path simcamPath() { return buildTree() / "tools" / "simcam" / "simcam"; }

// The program in a temporary home and cache folder.
struct ProgramRig {
    TetherHost::Options options() const {
        return {programPath().string(),
                {},
                {{"HOME", home.path().string()},
                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                 {"TMPDIR", home.path().string()}}};
    }
    TempDir home;
};

auto deadline() { return TetherHost::Clock::now() + std::chrono::seconds(20); }

// Standard output held only frames, as the independent decoder reads them; no sanitizer spoke.
void expectCleanEnd(const TetherHost& host, const TempDir& dir) {
    EXPECT_EQ(host.outputFault(), "");
    const auto raw = host.rawOutput();
    kavro_test::writeFile(dir / "stdout.bin", std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const auto decoded = kavro_test::runCommand("python3 " + kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                                                " decode < " + kavro_test::shellQuoted((dir / "stdout.bin").string()));
    EXPECT_EQ(decoded.status, 0) << decoded.text;
    const std::string errors = host.standardError();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

TEST(KavroTetherProgramTest, EndOfInputEndsTheProgramWithStatusZero) {
    ProgramRig rig;
    TetherHost host(rig.options());
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig.home);
    EXPECT_NE(kavro_test::readFile(rig.home / "Library" / "Logs" / "kavro-tether.log").find("kavro-tether started"),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(rig.home.path() / "cache" / "org.kavro.kavro-tether"));
}

TEST(KavroTetherProgramTest, WithoutACoreRequestsAreLoggedAndDroppedUntilTheInputEnds) {
    ProgramRig rig;
    TetherHost host(rig.options());
    DoDozORTable empty;
    ASSERT_TRUE(host.send(5, "listDevices", &empty));
    ASSERT_TRUE(host.send(6, "shutdown"));
    ASSERT_TRUE(host.sendRaw(kavro_test::pythonFrames(R"([{"id": 7, "name": {"kind": 9}}])")));
    // Nothing ends the program but its input.
    EXPECT_FALSE(host.waitForExit(TetherHost::Clock::now() + std::chrono::milliseconds(300)));
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0);
    expectCleanEnd(host, rig.home);
    EXPECT_EQ(host.frameCount(), 0u);
    const std::string errors = host.standardError();
    std::size_t dropped = 0;
    for (auto at = errors.find("TetherTask: tetherService is null"); at != std::string::npos;
         at = errors.find("TetherTask: tetherService is null", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, 2u) << errors;
    EXPECT_NE(errors.find("AgRCMessageAccumulator: dropping a frame of length"), std::string::npos) << errors;
}

TEST(KavroTetherProgramTest, TheCommandRunsAScriptAndReportsTheFirstFailedLine) {
    ProgramRig rig;
    const struct {
        std::string script;
        int status;
        std::string inErrors;
    } cases[] = {
        {"# requests and the end of input\nsend 5 listDevices {}\nsend 6 connectDevice {device_id = \"x\"}\nclose\n"
         "exit 0 within=20\n",
         0, ""},
        {"send 5 listDevices\nexpect ok id=5 within=0.3\nclose\n", 1,
         "line 2 (expect ok id=5 within=0.3): no frame ok came"},
        {"send 5 listDevices {unclosed\n", 1, "line 1"},
        {"frobnicate\n", 1, "unknown command frobnicate"},
        // The simulated camera beside the program, driven from the same script.
        {"camera --object IMG_0001.JPG:10\ncamera-expect object 1 IMG_0001.JPG 10\ncamera-send unplug\n"
         "camera-expect removed\nclose\nexit 0 within=20\n",
         0, "camera: attached"},
        {"camera\ncamera-expect nothing within=0.3\n", 1, "line 2 (camera-expect nothing within=0.3): no camera line"},
        {"camera-send unplug\n", 1, "no camera runs"},
        {"check-file\n", 1, "no fileDownloadComplete was expected yet"},
    };
    for (const auto& c : cases) {
        kavro_test::writeFile(rig.home / "script", c.script);
        const auto result = kavro_test::runCommand(
            kavro_test::shellQuoted(tetherHostPath().string()) +
            " --env HOME=" + kavro_test::shellQuoted(rig.home.path().string()) +
            " --env XDG_CACHE_HOME=" + kavro_test::shellQuoted((rig.home.path() / "cache").string()) +
            " --env KAVRO_SIM_USB_BUS=" + kavro_test::shellQuoted((rig.home.path() / "bus").string()) + " --camera " +
            kavro_test::shellQuoted(simcamPath().string()) + " --script " +
            kavro_test::shellQuoted((rig.home / "script").string()) + " " +
            kavro_test::shellQuoted(programPath().string()));
        EXPECT_EQ(result.status, c.status) << c.script << result.text;
        EXPECT_NE(result.text.find(c.inErrors), std::string::npos) << c.script << result.text;
    }
}

TEST(KavroTetherProgramTest, ElementsPrintAsOneLineAndReadBack) {
    const char* texts[] = {
        "nil",
        "5",
        "-0.25",
        "\"a \\\"quoted\\\" text\\n\"",
        "x\"00ff10\"",
        "{}",
        "{[1] = \"one\", [2.5] = nil, device_id = x\"01\", [\"two words\"] = {devices = {}}}",
    };
    for (const char* text : texts) {
        const auto element = tether_host::elementFromText(text);
        EXPECT_EQ(tether_host::elementText(*element), text);
    }
    EXPECT_THROW(tether_host::elementFromText("{a = }"), std::invalid_argument);
    EXPECT_THROW(tether_host::elementFromText("x\"0\""), std::invalid_argument);
}

} // namespace
