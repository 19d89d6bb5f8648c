/*
 * Runs the built kavro-tether program as a child process and checks its exit status, its frames,
 * its log and its cache folder; two further tests cover the tether-host script runner and the text
 * form of elements. A ProgramRig gives the program a home, a cache and a USB bus of its own
 * through the environment, and a TetherHost starts it and exchanges frames with it. A test ends
 * the program by closing its input or sending "shutdown", waits for the exit, and only then calls
 * expectCleanEnd, which judges the output as a whole.
 */
#include "DoDozORTable.h"
#include "ElementText.h"
#include "HostScript.h"
#include "LineProgram.h"
#include "TetherHost.h"
#include "support/HostFrames.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

namespace {

using kavro_test::TempDir;
using tether_host::TetherHost;
namespace fs = std::filesystem;

// The build tree's programs, found from this test program's place in it.
fs::path buildTree() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }
// These paths repeat the layout of the build tree, where each program sits in a folder of its own
// name; moving or renaming a target means changing them too.
fs::path programPath() { return buildTree() / "mac" / "kavro-tether" / "kavro-tether"; }
fs::path tetherHostPath() { return buildTree() / "tools" / "tether-host" / "tether-host"; }
fs::path simcamPath() { return buildTree() / "tools" / "simcam" / "simcam"; }

// The program in a temporary home and cache folder, browsing a bus of its own (empty until a test attaches a camera).
struct ProgramRig {
    // `home` is already constructed when this body runs, so the bus folder can be made inside it.
    ProgramRig() { fs::create_directories(bus()); }
    TetherHost::Options options() const {
        // The log is found below HOME and the cache folder below XDG_CACHE_HOME, so both land in
        // the temporary folder and not in the home of whoever runs the tests.
        return {programPath().string(),
                {},
                {{"HOME", home.path().string()},
                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                 {"TMPDIR", home.path().string()},
                 {"KAVRO_SIM_USB_BUS", bus()}}};
    }
    std::string bus() const { return (home.path() / "bus").string(); }
    TempDir home;
};

// Counted from each call, so the 20 seconds bound one wait and not the whole test.
auto deadline() { return TetherHost::Clock::now() + std::chrono::seconds(20); }

// Standard output held only frames, as the independent decoder reads them; no sanitizer spoke.
void expectCleanEnd(const TetherHost& host, const TempDir& dir) {
    EXPECT_EQ(host.outputFault(), "");
    const auto raw = host.rawOutput();
    // The bytes go through a file because the decoder is a separate script that reads them on its
    // standard input; a status other than 0 fails the test with the decoder's text.
    kavro_test::writeFile(dir / "stdout.bin", std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const auto decoded =
        kavro_test::runCommand(kavro_test::python() + " " + kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                               " decode < " + kavro_test::shellQuoted((dir / "stdout.bin").string()));
    EXPECT_EQ(decoded.status, 0) << decoded.text;
    const std::string errors = host.standardError();
    // Address and thread sanitizer reports carry "Sanitizer" in their heading, while the undefined
    // behaviour sanitizer writes "runtime error:" lines, so both words are looked for.
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

TEST(KavroTetherProgramTest, EndOfInputEndsTheProgramWithStatusZero) {
    ProgramRig rig;
    TetherHost host(rig.options());
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig.home);
    // The version is spelled out, so this text has to change together with the program's version.
    EXPECT_NE(
        kavro_test::readFile(rig.home / "Library" / "Logs" / "kavro-tether.log").find("kavro-tether v2.3.2 started"),
        std::string::npos);
    EXPECT_TRUE(fs::is_directory(rig.home.path() / "cache" / "org.kavro.kavro-tether"));
}

// The program's cache folder below the rig's caches folder.
fs::path cacheOf(const ProgramRig& rig) { return rig.home.path() / "cache" / "org.kavro.kavro-tether"; }

// A cache the program cannot use ends its start as the Windows program's does: "start-up failed" in the log,
// status 1, nothing on standard output, no abort.
TEST(KavroTetherProgramTest, ACacheFolderItCannotUseEndsTheStartWithStatusOne) {
    const struct {
        // `prepare` runs on a fresh rig before the program starts. Cases that leave out
        // `needsRoot` get false.
        const char* what;
        std::function<void(const ProgramRig&)> prepare;
        bool needsRoot = false; // handing a folder to another user
    } cases[] = {
        {"a file where the cache folder goes",
         [](auto& rig) {
             // Only the parent is made as a folder; the file then takes the exact name the program
             // needs for its own folder.
             fs::create_directories(rig.home / "cache");
             kavro_test::writeFile(cacheOf(rig), "not a folder");
         }},
        {"a file where the caches folder goes",
         [](auto& rig) { kavro_test::writeFile(rig.home / "cache", "not a folder"); }},
        {"a link where the cache folder goes",
         [](auto& rig) {
             // The link's target is a real, usable folder, so it is the link itself that makes the
             // start fail.
             fs::create_directories(rig.home / "elsewhere");
             fs::create_directories(rig.home / "cache");
             fs::create_directory_symlink(rig.home / "elsewhere", cacheOf(rig));
         }},
        {"a cache folder of another user",
         [](auto& rig) {
             fs::create_directories(cacheOf(rig));
             // A failed ASSERT leaves only this lambda; the loop below would still start the
             // program.
             ASSERT_EQ(::chown(cacheOf(rig).c_str(), kavro_test::UnprivilegedUser, kavro_test::UnprivilegedUser), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        // Giving a folder to another user needs root, so without it this case is passed over and
        // the test still succeeds.
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        ProgramRig rig;
        c.prepare(rig);
        TetherHost host(rig.options());
        // The input stays open here: the program has to end by itself. EXPECT and not ASSERT, so
        // the remaining cases run after a failure.
        EXPECT_EQ(host.waitForExit(deadline()), 1) << host.standardError();
        const std::string log = kavro_test::readFile(rig.home / "Library" / "Logs" / "kavro-tether.log");
        EXPECT_NE(log.find("kavro-tether: start-up failed: cannot use the cache folder"), std::string::npos) << log;
        EXPECT_EQ(host.standardOutput(), "");
        const std::string errors = host.standardError();
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
}

// A cache folder left open to others and holding a link where the library's temporary folder goes: the program
// makes the folder private, starts, and empties no folder of the user's.
TEST(KavroTetherProgramTest, ACacheFolderLeftOpenIsMadePrivateAndALinkInItIsNeverFollowed) {
    ProgramRig rig;
    fs::create_directories(cacheOf(rig));
    // Mode 0777, which the program is expected to narrow to 0700.
    fs::permissions(cacheOf(rig), fs::perms::all);
    fs::create_directories(rig.home / "photos");
    kavro_test::writeFile(rig.home / "photos" / "keep.jpg", "the user's");
    // If the program emptied "temp" through this link, keep.jpg would be lost.
    fs::create_directory_symlink(rig.home / "photos", cacheOf(rig) / "temp");
    TetherHost host(rig.options());
    DoDozORTable empty;
    // An answered request shows that the start is over, so the folders are judged after the
    // program has dealt with them.
    ASSERT_TRUE(host.send(5, "listDevices", &empty));
    ASSERT_NE(host.expect("ok", 5, deadline()), nullptr) << host.standardError();
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig.home);
    // The mask leaves out the set-id and sticky bits, so only the nine permission bits are
    // compared with 0700.
    EXPECT_EQ(fs::status(cacheOf(rig)).permissions() & fs::perms::all, fs::perms::owner_all);
    // symlink_status does not follow links, so this holds only if a real folder has taken the
    // link's place.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(cacheOf(rig) / "temp")));
    EXPECT_EQ(kavro_test::readFile(rig.home / "photos" / "keep.jpg"), "the user's");
}

// The text of `key` in a frame's data table; empty when there is none.
std::string textAt(const tether_host::HostFrame& frame, const char* key) {
    // dynamic_cast gives null for a null pointer as well as for another type, so a frame without
    // data and a frame whose data is no table both end in the empty text.
    const auto* table = dynamic_cast<const DoDozORTable*>(frame.data.get());
    const DoDozOR* element = table ? table->elementForKey(key) : nullptr;
    return element ? std::string(*element) : std::string();
}

// The devices table of a "listDevices" reply; null when the reply has none.
const DoDozORTable* devicesOf(const tether_host::HostFrame& frame) {
    const auto* table = dynamic_cast<const DoDozORTable*>(frame.data.get());
    // The result points into the frame's own table, so it must not be used after the frame is
    // gone. A missing "devices" element and one that is no table both give null.
    return table ? dynamic_cast<const DoDozORTable*>(table->elementForKey("devices")) : nullptr;
}

TEST(KavroTetherProgramTest, RequestsReachTheTetherServiceAndShutdownEndsTheProgramWithoutAReply) {
    ProgramRig rig;
    TetherHost host(rig.options());
    DoDozORTable empty;
    ASSERT_TRUE(host.send(5, "listDevices", &empty));
    const auto* listed = host.expect("ok", 5, deadline());
    ASSERT_NE(listed, nullptr) << host.standardError();
    ASSERT_NE(devicesOf(*listed), nullptr) << listed->line();
    EXPECT_EQ(devicesOf(*listed)->count(), 0u);
    // A body the reader refuses is dropped; the next frame is read.
    ASSERT_TRUE(host.sendRaw(kavro_test::pythonFrames(R"([{"id": 7, "name": {"kind": 9}}])")));
    ASSERT_TRUE(host.send(6, "shutdown"));
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig.home);
    // The one frame is the answer to request 5: neither the refused frame nor the shutdown was
    // answered.
    EXPECT_EQ(host.frameCount(), 1u);
    const std::string errors = host.standardError();
    EXPECT_NE(errors.find("AgRCMessageAccumulator: dropping a frame of length"), std::string::npos) << errors;
    EXPECT_NE(errors.find("TetherTask: received message 6 shutdown"), std::string::npos) << errors;
}

TEST(KavroTetherProgramTest, ACameraOnTheBusIsAnnouncedListedAndItsRemovalReported) {
    ProgramRig rig;
    // The top bit of the location id set: the id reads as a negative number.
    tether_host::LineProgram camera(simcamPath().string(), {"--bus", rig.bus(), "--location-id", "0x80000001"}, {});
    // The camera is on the bus before the program starts, so the announcement below is for a
    // device already present.
    ASSERT_TRUE(camera.expectLine("attached ", deadline())) << camera.standardError();
    TetherHost host(rig.options());

    const auto* added = host.expect("deviceAdded", 0, deadline());
    ASSERT_NE(added, nullptr) << host.standardError();
    // 0x80000001 is 2147483649; read as a signed 32-bit number it is 2147483649 - 4294967296 =
    // -2147483647.
    EXPECT_EQ(textAt(*added, "device_id"), "-2147483647");
    EXPECT_EQ(textAt(*added, "name"), "KAVRO TRODA7");
    DoDozORTable empty;
    // The camera is listed once its connect has read its settings, just after the announcement.
    const tether_host::HostFrame* listed = nullptr;
    // Each round waits for the reply to its own id, 5 up to 104, so the program's answers set the
    // pace and no sleep is needed.
    for (std::int32_t id = 5; id < 5 + 100; ++id) {
        ASSERT_TRUE(host.send(id, "listDevices", &empty));
        listed = host.expect("ok", id, deadline());
        ASSERT_NE(listed, nullptr);
        ASSERT_NE(devicesOf(*listed), nullptr);
        if (devicesOf(*listed)->count() > 0) break;
    }
    // The devices table is a list numbered from 1, not from 0.
    const auto* first = dynamic_cast<const DoDozORTable*>(devicesOf(*listed)->elementForKey(1));
    ASSERT_NE(first, nullptr) << listed->line();
    EXPECT_EQ(std::string(*first->elementForKey("device_id")), "-2147483647");
    EXPECT_EQ(std::string(*first->elementForKey("name")), "KAVRO TRODA7");

    ASSERT_TRUE(camera.sendLine("unplug"));
    const auto* removed = host.expect("deviceRemoved", 0, deadline());
    ASSERT_NE(removed, nullptr) << host.standardError();
    EXPECT_EQ(textAt(*removed, "device_id"), "-2147483647");
    // An id beyond those the loop above can use, so an earlier reply cannot be taken for this one.
    ASSERT_TRUE(host.send(200, "listDevices", &empty));
    const auto* after = host.expect("ok", 200, deadline());
    ASSERT_NE(after, nullptr);
    ASSERT_NE(devicesOf(*after), nullptr);
    EXPECT_EQ(devicesOf(*after)->count(), 0u);
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig.home);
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
        {"send 5 listDevices\nexpect ok id=6 within=0.3\nclose\n", 1,
         "line 2 (expect ok id=6 within=0.3): no frame ok came"},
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
        // The cases share one rig: the script is overwritten each time, while the home, cache and
        // bus folders carry over to the next case.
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
    // Each text must already be in the form the printer writes, since it is compared with its own
    // reprint: plain names stand bare as keys, while numbers and "two words" go in brackets.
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
    // One hex digit is only half a byte, so the reader refuses it.
    EXPECT_THROW(tether_host::elementFromText("x\"0\""), std::invalid_argument);
}

} // namespace
