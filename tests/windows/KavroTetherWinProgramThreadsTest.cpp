// The Windows program as the host runs it: started by tether-host with a temporary home, temporary folder and pipe
// folder, and spoken to over its two named pipes. Every program started here ends before its test does.
#include "DoDozORTable.h"
#include "ElementText.h"
#include "TetherHost.h"
#include "support/HexBytes.h"
#include "support/HostFrames.h"
#include "support/ProgramEnvironment.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include "platform/NamedPipes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>

namespace {

using kavro_test::TempDir;
using tether_host::TetherHost;
using Clock = TetherHost::Clock;
namespace fs = std::filesystem;

// Drops the test's file name and then its folder: a test at /build/tests/name gives /build.
fs::path buildTree() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }
fs::path programPath() { return buildTree() / "windows" / "kavro-tether-win" / "kavro-tether-win"; }

// Counted from the moment of the call, so each wait that calls this anew gets a full 30 seconds.
auto deadline() { return Clock::now() + std::chrono::seconds(30); }

// The program's folders under one temporary root: home (its documents), the temporary folder (its cache), the pipe
// folder and an empty USB bus.
struct ProgramRig {
    ProgramRig() {
        // All four must exist before a host starts the program; nothing is put on the bus, which
        // is why `listDevices` answers with an empty table.
        for (const char* folder : {"home", "tmp", "pipes", "bus"}) {
            fs::create_directories(root / folder);
        }
    }
    TetherHost::Options options(std::chrono::milliseconds pipeDelay = {}, bool outputPipeFirst = false) const {
        // Filled by position: the program's path, an empty second member, then the environment
        // that points the program at this rig's folders.
        TetherHost::Options options{programPath().string(),
                                    {},
                                    {{"HOME", (root / "home").string()},
                                     {"TMPDIR", (root / "tmp").string()},
                                     {"KAVRO_SIM_USB_BUS", (root / "bus").string()},
                                     kavro_test::programThreadSanitizerOptions()}};
        options.pipes = (root / "pipes").string();
        options.pipeDelay = pipeDelay;
        options.outputPipeFirst = outputPipeFirst;
        return options;
    }
    fs::path logFile() const { return root / "home" / "Documents" / "kavro-tether-binary.log"; }
    std::string pipe(const char* name) const { return (root / "pipes" / name).string(); }

    TempDir root;
};

// The end every run must have: standard output empty, the output pipe's bytes frames as the independent decoder
// reads them, no sanitizer report.
void expectCleanEnd(const TetherHost& host, const ProgramRig& rig) {
    // Call this after `waitForExit`, as the tests below do, since output read while the program
    // runs may be incomplete. The checks are EXPECTs, so one failure does not hide the others.
    EXPECT_EQ(host.outputFault(), "");
    EXPECT_EQ(host.standardOutput(), "");
    const auto raw = host.rawOutput();
    // The raw bytes go through a file so that a separate script judges them; a fault shared by the
    // program and this host's own frame reader would otherwise go unseen.
    kavro_test::writeFile(rig.root / "pipe.bin", std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const auto decoded =
        kavro_test::runCommand(kavro_test::python() + " " + kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                               " decode < " + kavro_test::shellQuoted((rig.root / "pipe.bin").string()));
    EXPECT_EQ(decoded.status, 0) << decoded.text;
    const std::string errors = host.standardError();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    // Undefined-behaviour reports are lines with "runtime error:" that need not contain the word
    // "Sanitizer", hence the second search.
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

TEST(KavroTetherWinProgramThreadsTest, RequestsAreAnsweredInOrderAndShutdownIsAnsweredOnceBeforeTheEnd) {
    const struct {
        std::chrono::milliseconds delay;
        bool outputFirst;
    } openings[] = {{std::chrono::milliseconds(0), false}, {std::chrono::milliseconds(300), true}};
    // The whole exchange runs once per opening, each time with new folders and a new program,
    // because neither the delay nor the order of the pipes may change the replies.
    for (const auto& opening : openings) {
        // Declared before the host, so it is destroyed after it and the program's folders outlast
        // the host.
        ProgramRig rig;
        TetherHost host(rig.options(opening.delay, opening.outputFirst));
        DoDozORTable empty;
        ASSERT_TRUE(host.send(5, "listDevices", &empty)) << host.outputFault();
        const auto* listed = host.expect("ok", 5, deadline());
        ASSERT_NE(listed, nullptr) << host.outputFault() << host.standardError();
        EXPECT_EQ(tether_host::elementText(*listed->data), "{devices = {}}");
        // These requests go out without waiting for replies, and their ids fall (9, 8, 7), so
        // replies sorted by id would fail the comparison below.
        ASSERT_TRUE(host.send(9, "listDevices", &empty));
        ASSERT_TRUE(host.send(8, "listDevices", &empty));
        ASSERT_TRUE(host.send(7, "shutdown"));
        // The input pipe is still open here, so it is the shutdown request that must end the
        // program.
        ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
        // Comparing the whole list also rules out extra frames, such as a second
        // "shutdownComplete".
        EXPECT_EQ(host.frameLines(),
                  (std::vector<std::string>{"5 \"ok\" {devices = {}}", "9 \"ok\" {devices = {}}",
                                            "8 \"ok\" {devices = {}}", "7 \"shutdownComplete\" nil"}));
        expectCleanEnd(host, rig);
        const std::string log = kavro_test::readFile(rig.logFile());
        EXPECT_NE(log.find("kavro-tether v2.3.2 started"), std::string::npos) << log;
        // Matches any run of at least 33 asterisks.
        EXPECT_NE(log.find(std::string(33, '*')), std::string::npos) << log;
        EXPECT_TRUE(fs::is_directory(rig.root / "tmp" / "kavro-tether"));
    }
}

TEST(KavroTetherWinProgramThreadsTest, ClosingTheInputPipeEndsTheProgramAtOnce) {
    ProgramRig rig;
    TetherHost host(rig.options());
    DoDozORTable empty;
    // This request carries an empty table and gets no reply before the end, as the frame count
    // below confirms.
    ASSERT_TRUE(host.send(1, "connectDevice", &empty));
    ASSERT_TRUE(host.send(2, "listDevices", &empty));
    // Waiting for this reply makes sure the program is up and serving before the pipe closes;
    // otherwise the time below would include its start.
    ASSERT_NE(host.expect("ok", 2, deadline()), nullptr) << host.outputFault() << host.standardError();
    // Taken before the close, so the measured time covers the close itself as well as the
    // program's exit.
    const auto closed = Clock::now();
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    // The pending read sees the break at once; the idle look would within a second. Only a stalled machine is slower.
    EXPECT_LT(took, std::chrono::seconds(5));
    std::cout << "[          ] exit " << took.count() << " ms after the input pipe closed\n";
    // The one frame is the reply to request 2.
    EXPECT_EQ(host.frameCount(), 1u);
    expectCleanEnd(host, rig);
}

TEST(KavroTetherWinProgramThreadsTest, MessagesThatAreNoRequestGetNoReplyAndTheNextIsAnswered) {
    ProgramRig rig;
    TetherHost host(rig.options());
    // Each entry fails at a different point, from a message that stops after its id to one that is
    // too long. The last holds 0x200001 = 2,097,153 bytes, so the limit is 2,097,152.
    const std::vector<std::vector<std::byte>> messages = {
        bytesFromHex("01000000"),                                    // only an id
        bytesFromHex("02000000 09000000 01000000"),                  // an unknown element tag
        bytesFromHex("03000000 02000000 0000000000004540 01000000"), // a number as the name
        {},                                                          // an empty message
        std::vector<std::byte>(0x200001, std::byte{0x03}),           // one byte over the limit
    };
    for (const auto& message : messages) {
        // Success here means only that the message was sent; whether the program stayed silent
        // shows in the frame list at the end.
        ASSERT_TRUE(host.sendRaw(message)) << host.outputFault();
    }
    DoDozORTable empty;
    ASSERT_TRUE(host.send(9, "listDevices", &empty));
    // A reply to id 9 shows that none of the five messages before it stopped the program or put
    // its reading out of step.
    ASSERT_NE(host.expect("ok", 9, deadline()), nullptr) << host.standardError();
    ASSERT_TRUE(host.send(10, "shutdown"));
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    EXPECT_EQ(host.frameLines(), (std::vector<std::string>{"9 \"ok\" {devices = {}}", "10 \"shutdownComplete\" nil"}));
    expectCleanEnd(host, rig);
}

TEST(KavroTetherWinProgramThreadsTest, AnotherClientOfEitherPipeIsRefused) {
    ProgramRig rig;
    TetherHost host(rig.options());
    DoDozORTable empty;
    ASSERT_TRUE(host.send(1, "listDevices", &empty));
    // The reply proves that this host holds both pipes before the script tries them; without the
    // wait the script might connect first and take the host's place.
    ASSERT_NE(host.expect("ok", 1, deadline()), nullptr) << host.outputFault() << host.standardError();
    for (const char* pipe : {"kavro-tether-plugin-input", "kavro-tether-plugin-output"}) {
        const auto second = kavro_test::runCommand(kavro_test::python() + " " +
                                                   kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                                                   " receive " + kavro_test::shellQuoted(rig.pipe(pipe)));
        // The script reports a refused connection by exit status 3, so any other status, 0
        // included, fails the test.
        EXPECT_EQ(second.status, 3) << pipe << ": " << second.text;
    }
    ASSERT_TRUE(host.send(2, "listDevices", &empty));
    EXPECT_NE(host.expect("ok", 2, deadline()), nullptr) << "the first host is served on";
    host.closeInput();
    ASSERT_EQ(host.waitForExit(deadline()), 0) << host.standardError();
    expectCleanEnd(host, rig);
}

TEST(KavroTetherWinProgramThreadsTest, APipeNameHeldElsewhereOrAFileWhereTheCacheGoesEndsTheStartWithExitCodeOne) {
    const struct {
        const char* what;
        const char* heldPipe; // held by this process, another one to the program
        bool fileForCache;
        const char* logged;
    } cases[] = {
        {"input pipe held", "kavro-tether-plugin-input", false, "cannot create the pipe"},
        {"output pipe held", "kavro-tether-plugin-output", false, "cannot create the pipe"},
        {"a file where the cache folder goes", nullptr, true, "start-up failed"},
    };
    for (const auto& c : cases) {
        ProgramRig rig;
        // Stays invalid in the case that holds no pipe, and the close at the end of the loop is
        // skipped by that value.
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.heldPipe != nullptr) {
            ::setenv(PipeFolderVariable, (rig.root / "pipes").c_str(), 1);
            // The pipe folder variable is set only around this call, so that this process makes
            // the pipe in the folder the program will use. With a limit of one instance, the
            // program cannot create the same name while this handle is open. Copying the name char
            // by char into UTF-16 works because it is plain ASCII.
            held = CreateNamedPipeW(
                (u"\\\\.\\pipe\\" + std::u16string(c.heldPipe, c.heldPipe + std::strlen(c.heldPipe))).c_str(),
                PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
            ::unsetenv(PipeFolderVariable);
            // Checked after the variable is unset, so a failure that leaves the test here does not
            // leave the variable behind for later tests.
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        }
        if (c.fileForCache) {
            // The program needs a directory of this name, and none can be made where a regular
            // file already has it.
            kavro_test::writeFile(rig.root / "tmp" / "kavro-tether", "not a folder");
        }
        {
            // The inner block ends the host before the held pipe is closed, so the name stays
            // taken for the program's whole life.
            TetherHost host(rig.options());
            EXPECT_EQ(host.waitForExit(deadline()), 1) << c.what << host.standardError();
            const std::string log = kavro_test::readFile(rig.logFile());
            // The log must exist and name the cause even though the start failed.
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << log;
            EXPECT_EQ(host.standardOutput(), "") << c.what;
            const std::string errors = host.standardError();
            EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        }
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
    }
}

// Started without the stand-in's pipe folder, the program cannot make its pipes; what is missing is named.
TEST(KavroTetherWinProgramThreadsTest, AStartWithoutThePipeFolderVariableNamesIt) {
    ProgramRig rig;
    auto options = rig.options();
    options.pipes.clear(); // the host then gives the program no pipe folder
    // If this process had the variable set, the program might inherit it and start normally, so
    // the test stops here in that case.
    ASSERT_EQ(std::getenv(PipeFolderVariable), nullptr);
    TetherHost host(options);
    EXPECT_EQ(host.waitForExit(deadline()), 1) << host.standardError();
    // Unlike the start failures above, which are looked for in the log file, this one is expected
    // on standard error.
    EXPECT_NE(host.standardError().find(std::string(PipeFolderVariable) + " is not set"), std::string::npos)
        << host.standardError();
}

} // namespace
