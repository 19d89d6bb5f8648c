// The programs' main job proven from outside: kavro-tether (macOS) and kavro-tether-win (Windows) as the host runs
// them, against a simulated camera on a temporary USB bus. One table serves both; a row says where the two differ.
// Every scenario ends with the program's clean exit: status 0, its link (standard output, or the output pipe)
// holding only frames as the independent decoder reads them, and no sanitizer report.
#include "support/ProgramRig.h"

#include "ElementText.h"
#include "SanitizerBuild.h"

#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "support/HangGuard.h"
#include "support/RaceTime.h"
#include "support/RacerProcess.h"
#include "support/TemporaryRacer.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <sched.h>
#include <span>
#include <string>
#include <vector>

namespace {

using kavro_test::frameNumber;
using kavro_test::frameText;
using kavro_test::ProgramRig;
using kavro_test::TetherProgram;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sanitizer slows the bytes tenfold.
constexpr bool underSanitizer = SanitizerBuild;

// The most bytes one transaction of the programs' downloads asks for.
constexpr uint64_t DownloadPiece = 4 * 1024 * 1024;

// Injects the fault on the download's transaction: the whole object (GetObject) or a piece of it
// (GetPartialObject), whichever the program fetches by.
void injectOnTheDownload(ProgramRig& rig, const simcam::Fault& fault) {
    rig.camera->injectFault(simcam::op::GetObject, fault);
    rig.camera->injectFault(simcam::op::GetPartialObject, fault);
}

// The camera's id to the host: on macOS its default location id, read as a signed number; the Windows transport
// names none.
std::string deviceId(const ProgramRig& rig) { return rig.windows() ? "" : "1048577"; }
// The "listDevices" reply's data while the camera is connected.
std::string listedCamera(const ProgramRig& rig) {
    return "{devices = {[1] = {device_id = \"" + deviceId(rig) + "\", name = \"KAVRO TRODA7\"}}}";
}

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

// Started ready, one capture of `shot`: its download is reported and holds the camera's bytes at the path reported.
void startAndCaptureOne(ProgramRig& rig, const simcam::ObjectEntry& shot) {
    startReady(rig);
    if (testing::Test::HasFatalFailure()) return;
    rig.send(7, "doCapture");
    const auto* complete = rig.expect("fileDownloadComplete");
    ASSERT_NE(complete, nullptr) << rig.host->standardError();
    rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
}

// Announced and listed, then a capture whose download the camera holds, before its data phase or once `sentFirst`
// of its bytes are out: the gate that holds it, or none (the failure added) when the camera never got there.
std::shared_ptr<simcam::Gate> captureWithTheDownloadHeld(ProgramRig& rig,
                                                         std::optional<uint64_t> sentFirst = std::nullopt) {
    startReady(rig);
    if (testing::Test::HasFatalFailure()) return nullptr;
    simcam::Fault held;
    held.gate = std::make_shared<simcam::Gate>();
    held.gateAfterData = sentFirst;
    injectOnTheDownload(rig, held);
    rig.send(7, "doCapture");
    if (held.gate->waitUntilReached(30s)) return held.gate;
    ADD_FAILURE() << "the download never reached the camera\n" << rig.host->standardError();
    return nullptr;
}

// The four texts of a settings table, in the order iso, aperture, shutter, white balance.
std::string settingsTexts(const tether_host::HostFrame& frame) {
    return frameText(frame, "isoSpeed") + " " + frameText(frame, "aperture") + " " + frameText(frame, "shutter") + " " +
           frameText(frame, "whiteBalance");
}

// Windows: starts the program with the camera attached and opens the pipes only once its connect is over.
void openPipesAfterTheConnect(ProgramRig& rig, bool outputFirst) {
    rig.attach();
    const auto connected = rig.whenAnswered(simcam::op::GetDevicePropDesc, 0x5013); // the connect's last read
    rig.start([connected] { connected->wait(std::chrono::seconds(60)); }, outputFirst);
    ASSERT_TRUE(connected->wait(std::chrono::seconds(60))) << rig.host->standardError();
    const auto* added = rig.expect("deviceAdded", 0);
    ASSERT_NE(added, nullptr) << rig.host->standardError();
    EXPECT_EQ(rig.host->frameLines().front(), "0 \"deviceAdded\" {device_id = \"\", name = \"KAVRO TRODA7\"}");
}

std::shared_ptr<kavro_test::Journal> answersOf(ProgramRig& rig, uint16_t code);

// The camera answers OK to a download that brought less than its object. A transaction cut short is no image: no file,
// nothing reported, and the camera is not told the transfer is over, so the next capture's pass takes the object
// whole before the new one. A piece shorter than asked is the camera's to choose: the download goes on after it.
// Either way both images arrive whole, each transfer ended once.
void incompleteDownload(ProgramRig& rig, simcam::Fault fault) {
    rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: one release a capture
    const auto first = rig.queueShot("KV000006.JPG", 200'000);
    const auto second = rig.queueShot("KV000007.JPG", 200'000);
    injectOnTheDownload(rig, fault);
    startReady(rig);
    const auto ended = answersOf(rig, simcam::vop::KAEndRequestObjectTransfer);
    rig.send(7, "doCapture");
    rig.send(9, "doCapture");
    std::vector<fs::path> paths;
    for (const auto& shot : {first, second}) {
        const auto* added = rig.expect("objectWasAdded");
        ASSERT_NE(added, nullptr) << rig.host->standardError();
        EXPECT_EQ(frameText(*added, "file_name"), shot.filename);
        const auto* complete = rig.expect("fileDownloadComplete");
        ASSERT_NE(complete, nullptr) << rig.host->standardError();
        paths.push_back(frameText(*complete, "file_path"));
        rig.expectFileIsObject(paths.back(), shot);
    }
    auto images = rig.imagesInCache();
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, paths);
    EXPECT_TRUE(ended->waitForSize(2, 30s));
    EXPECT_EQ(ended->get().size(), 2u) << "a transfer ended for an object the program does not have";
}

// The number after `field` in a running process's /proc status; -1 when it cannot be read.
long processStatus(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}
long threadsOf(pid_t pid) { return processStatus(pid, "Threads:"); }
long residentKiB(pid_t pid) { return processStatus(pid, "VmRSS:"); }
long peakResidentKiB(pid_t pid) { return processStatus(pid, "VmHWM:"); }

// Changes of each watched setting in a flood: 2,000 in all in CI, about 100,000 with KAVRO_RACE_SECONDS=75.
unsigned floodPerSetting() { return static_cast<unsigned>(kavro_test::raceTime().count() * 4 / 3 / 3); }

simcam::Fault cutAfter(uint64_t bytes) {
    simcam::Fault fault;
    fault.cutDataAfter = bytes;
    return fault;
}

simcam::Fault truncatedTo(uint64_t bytes) {
    simcam::Fault fault;
    fault.truncateDataTo = bytes;
    return fault;
}

// Requests wait on a camera that has gone silent, then the program is ended by "shutdown" or by the end of its
// input: it exits within a few seconds whatever waits, the requests never answered.
void endBehindSilentRequests(ProgramRig& rig, int requests, bool byShutdown) {
    startReady(rig);
    simcam::Fault silent;
    silent.noAnswer = true;
    silent.times = 1'000'000;
    rig.camera->injectFault(simcam::AnyOperation, silent);
    // A link that stops reading its input would hold the sender (and the test program) for good.
    auto sending = std::async(std::launch::async, [&] {
        for (int id = 1000; id < 1000 + requests; ++id) rig.send(id, "getCameraSettings");
    });
    kavro_test::returnedWithin(sending, 60s, "sending the requests");
    // Every request so far has been read by the program once this one, which never waits for the camera, is
    // answered; on Windows it is answered only when the requests before it do not hold the link.
    if (!rig.windows()) {
        rig.send(8, "listDevices");
        ASSERT_NE(rig.expect("ok", 8), nullptr) << rig.host->standardError();
    }
    const auto ended = ProgramRig::Clock::now();
    if (byShutdown) {
        rig.send(10, "shutdown");
    } else {
        rig.host->closeInput();
    }
    const bool exited = rig.host->waitForExit(ended + 30s).has_value();
    const auto exitedAfter = ProgramRig::Clock::now() - ended;
    ASSERT_TRUE(exited) << rig.host->standardError();
    rig.expectCleanExit();
    EXPECT_LT(exitedAfter, 8s); // Windows waits 2 s for the requests before it; a loaded machine adds its share
    if (byShutdown && rig.windows()) {
        EXPECT_EQ(rig.host->frameLines().back(), "10 \"shutdownComplete\" nil");
    }
}

// The first entry at the cache folder's root named after the first transfer's number ("1."), as a program claims
// it, holding less than `size` bytes; empty when there is none.
fs::path claimOfTheFirstTransfer(const ProgramRig& rig, uint64_t size) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(rig.cacheFolder(), error)) {
        if (!entry.path().filename().string().starts_with("1.")) continue;
        const auto bytes = fs::file_size(entry.path(), error);
        if (!error && bytes < size) return entry.path();
    }
    return {};
}

// Every image at the cache folder's root holds its camera object's bytes whole.
void expectOnlyWholeImages(const ProgramRig& rig, const std::vector<simcam::ObjectEntry>& objects) {
    for (const auto& image : rig.imagesInCache()) {
        const auto object = std::find_if(objects.begin(), objects.end(), [&](const simcam::ObjectEntry& candidate) {
            return candidate.filename == image.filename().string();
        });
        if (object == objects.end()) {
            ADD_FAILURE() << "an image under another name than the camera's: " << image << " of "
                          << fs::file_size(image) << " bytes";
            continue;
        }
        rig.expectFileIsObject(image, *object);
    }
}

enum class Ending {
    KILLED,
    TERMINATED,
    INTERRUPTED,
    SHUTDOWN,
    LINK_CLOSED
};

// The program ended in the middle of a download, then started again: no image is left under a name the camera did
// not give it, nor cut short, the new start leaves nothing incomplete, and the image, which the camera still offers,
// arrives whole once. The camera holds the data phase after its first bytes until the program has ended, so the
// program is caught between its file's claim and the rename however slow the machine: both programs take a piece
// whole before they write it, so the claimed file is empty then.
void endedMidDownloadThenStarted(ProgramRig& rig, Ending ending) {
    const uint64_t size = 3'000'000;
    rig.setProperty(0x500A, simcam::PtpValue::u16(2));
    const auto cut = rig.queueShot("KV000013.JPG", size);
    const auto held = captureWithTheDownloadHeld(rig, size / 3);
    ASSERT_NE(held, nullptr);
    ASSERT_FALSE(claimOfTheFirstTransfer(rig, size).empty()) << "the download's file was not claimed\n"
                                                             << rig.host->standardError();
    switch (ending) {
    case Ending::KILLED: ::kill(rig.host->pid(), SIGKILL); break;
    case Ending::TERMINATED: ::kill(rig.host->pid(), SIGTERM); break;
    case Ending::INTERRUPTED: ::kill(rig.host->pid(), SIGINT); break;
    case Ending::SHUTDOWN: rig.send(10, "shutdown"); break;
    case Ending::LINK_CLOSED: rig.host->closeInput(); break;
    }
    const bool exited = rig.host->waitForExit(ProgramRig::Clock::now() + 30s).has_value();
    held->open(); // the rest of the data phase goes to nobody
    ASSERT_TRUE(exited) << rig.host->standardError();
    expectOnlyWholeImages(rig, {cut});
    // The camera may still be sending to the ended program: plugged in again, it serves the new one.
    rig.unplug();
    rig.plug();
    rig.start();
    ASSERT_NE(rig.expect("deviceAdded", 0), nullptr) << rig.host->standardError();
    const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
    ASSERT_NE(complete, nullptr) << "the image was lost\n" << rig.host->standardError();
    rig.expectFileIsObject(frameText(*complete, "file_path"), cut);
    ASSERT_NE(rig.listDevicesUntilListed(90), nullptr) << rig.host->standardError();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(rig.cacheFolder(), error)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".incomplete")) << "left over: " << entry.path();
    }
    expectOnlyWholeImages(rig, {cut});
    EXPECT_FALSE(rig.arrives("fileDownloadComplete", 500ms)) << "reported twice";
}

// A stop while a fetched image is written: the camera holds its answer to the transfer's end until the program has
// ended (a program that tells the end before the file is whole is caught with the file unwritten). After a restart the
// image is in the cache whole under its name, reported at most once in all (a link closed may take the report with
// it).
void stoppedWhileWritingThenStarted(ProgramRig& rig, Ending ending) {
    const uint64_t size = underSanitizer ? 10'000'000 : 60'000'000;
    rig.setProperty(0x500A, simcam::PtpValue::u16(2));
    const auto shot = rig.queueShot("KV000021.JPG", size);
    startReady(rig);
    simcam::Fault held;
    held.gate = std::make_shared<simcam::Gate>();
    rig.camera->injectFault(simcam::vop::KAEndRequestObjectTransfer, held);
    rig.send(7, "doCapture");
    ASSERT_TRUE(held.gate->waitUntilReached(60s)) << rig.host->standardError();
    switch (ending) {
    case Ending::TERMINATED: ::kill(rig.host->pid(), SIGTERM); break;
    case Ending::SHUTDOWN: rig.send(10, "shutdown"); break;
    case Ending::LINK_CLOSED: rig.host->closeInput(); break;
    default: FAIL() << "no such stop here";
    }
    const bool exited = rig.host->waitForExit(ProgramRig::Clock::now() + 30s).has_value();
    held.gate->open();
    ASSERT_TRUE(exited) << rig.host->standardError();
    const bool reported = rig.arrives("fileDownloadComplete", 0ms);
    rig.unplug();
    rig.plug();
    rig.start();
    ASSERT_NE(rig.expect("deviceAdded", 0), nullptr) << rig.host->standardError();
    ASSERT_NE(rig.listDevicesUntilListed(90), nullptr) << rig.host->standardError();
    // An image neither reported nor on disk must come with the restart.
    if (!reported && !fs::exists(rig.cacheFolder() / shot.filename))
        rig.expect("fileDownloadComplete", std::nullopt, 30s);
    EXPECT_FALSE(rig.arrives("fileDownloadComplete", 500ms)) << "reported twice";
    ASSERT_TRUE(fs::exists(rig.cacheFolder() / shot.filename)) << "the image was lost\n" << rig.host->standardError();
    rig.expectFileIsObject(rig.cacheFolder() / shot.filename, shot);
    expectOnlyWholeImages(rig, {shot});
}

// The size of the large shot: a CI size, or KAVRO_LARGE_SHOT_BYTES when asked (2000000000 for a 2 GB movie).
uint64_t largeShotSize() {
    if (const char* asked = std::getenv("KAVRO_LARGE_SHOT_BYTES")) return std::stoull(asked);
    return underSanitizer ? 40'000'000 : 160'000'000;
}

// The program ended by `ending` with the camera idle and attached, then started again without a replug: the camera
// is announced to the new program and a capture arrives whole. A clean end closes the camera's session first.
void restartedWithoutAReplug(ProgramRig& rig, Ending ending) {
    rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: one release a capture
    startReady(rig);
    if (testing::Test::HasFatalFailure()) return;
    if (ending == Ending::KILLED) {
        ::kill(rig.host->pid(), SIGKILL);
        ASSERT_TRUE(rig.host->waitForExit(ProgramRig::Clock::now() + 30s).has_value());
        EXPECT_TRUE(rig.camera->sessionId()) << "a killed program closes nothing";
    } else {
        rig.send(10, "shutdown");
        rig.expectCleanExit();
        EXPECT_FALSE(rig.camera->sessionId()) << "the session was left open";
    }
    const auto shot = rig.queueShot("KV000020.JPG", 200'000);
    rig.start();
    ASSERT_NE(rig.expect("deviceAdded", 0), nullptr) << "the restarted program never reached the camera\n"
                                                     << rig.host->standardError();
    ASSERT_NE(rig.listDevicesUntilListed(90), nullptr) << rig.host->standardError();
    rig.send(7, "doCapture");
    const auto* complete = rig.expect("fileDownloadComplete");
    ASSERT_NE(complete, nullptr) << rig.host->standardError();
    rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
}

// The lines of the program's log file so far.
std::vector<std::string> logLines(const ProgramRig& rig) {
    std::vector<std::string> lines;
    std::ifstream in(rig.root / rig.program.logFile);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool logHas(const ProgramRig& rig, const std::string& text) {
    const auto lines = logLines(rig);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A camera's name of 264 bytes in UTF-8 (two-byte characters), too long for any file system's file name.
std::string overLongName() {
    std::string name = "KV";
    for (int i = 0; i < 129; ++i) name += "\xC3\xA9";
    return name + ".JPG";
}

// Two programs, each with its camera, on one cache folder, capturing at once: each either refuses the folder at its
// start with a line that says why and a failed status, or captures, and every file a host is told of is whole.
void twoProgramsOnOneCacheFolder(ProgramRig& rig) {
    ProgramRig other(rig.program);
    // The second program's caches (or temporary) folder is the first one's.
    const fs::path shared = *rig.program.cacheFolder.begin();
    fs::remove_all(other.root / shared);
    fs::create_directory_symlink(rig.root / shared, other.root / shared);
    std::vector<simcam::ObjectEntry> shots;
    std::vector<std::shared_ptr<simcam::Gate>> held;
    for (ProgramRig* program : {&rig, &other}) {
        program->setProperty(0x500A, simcam::PtpValue::u16(2));
        shots.push_back(program->queueShot(program == &rig ? "KV000015.JPG" : "KV000016.JPG", 3'000'000));
        simcam::Fault hold;
        hold.gate = std::make_shared<simcam::Gate>();
        held.push_back(hold.gate);
        injectOnTheDownload(*program, hold);
    }
    startReady(rig);
    other.attach();
    other.start();
    // A refusal ends the start; a program that works goes on. The wait is generous: a loaded machine may take
    // seconds to start and refuse, and a short one would take a slow refusal for a start.
    const auto refused = other.host->waitForExit(ProgramRig::Clock::now() + 30s);
    const bool otherStarted = !refused.has_value();
    std::vector<ProgramRig*> capturing{&rig};
    if (otherStarted) {
        ASSERT_NE(other.expect("deviceAdded", 0), nullptr) << other.host->standardError();
        ASSERT_NE(other.listDevicesUntilListed(90), nullptr) << other.host->standardError();
        capturing.push_back(&other);
    } else {
        EXPECT_EQ(refused, std::optional<int>(1));
        EXPECT_NE(other.host->standardError().find("kavro-tether: start-up failed:"), std::string::npos)
            << other.host->standardError();
        EXPECT_NE(other.host->standardError().find("in use"), std::string::npos) << other.host->standardError();
    }
    for (ProgramRig* program : capturing) program->send(7, "doCapture");
    // Both downloads chose their names before either writes a byte.
    for (std::size_t index = 0; index < capturing.size(); ++index) {
        ASSERT_TRUE(held[index]->waitUntilReached(30s)) << capturing[index]->host->standardError();
    }
    for (const auto& gate : held) gate->open();
    for (std::size_t index = 0; index < capturing.size(); ++index) {
        ProgramRig& program = *capturing[index];
        const auto* complete = program.expect("fileDownloadComplete", std::nullopt, 60s);
        ASSERT_NE(complete, nullptr) << program.host->standardError();
        program.expectFileIsObject(frameText(*complete, "file_path"), shots[index]);
    }
    if (otherStarted) {
        other.host->closeInput();
        other.expectCleanExit();
    }
}

// A journal of the camera's answers to `code` from here on, one entry each.
std::shared_ptr<kavro_test::Journal> answersOf(ProgramRig& rig, uint16_t code) {
    auto journal = std::make_shared<kavro_test::Journal>();
    std::optional<simcam::OperationSpec> spec;
    rig.camera->update([&](simcam::CameraState& state) {
        if (const auto* found = state.operations->find(code)) spec = *found;
    });
    if (!spec) return journal;
    spec->handler = [journal, inner = spec->handler](simcam::CameraState& state, const simcam::Request& request) {
        simcam::Reply reply = inner(state, request);
        journal->add("answered");
        return reply;
    };
    rig.camera->registerOperation(std::move(*spec));
    return journal;
}

// What a second process of the user's does while the program captures.
enum class CaptureRace {
    OverIncomplete, // renames a file of its own over each claimed ".incomplete" it finds
    ExchangeFolder, // exchanges the cache folder with another folder, and back
};

// Whether the file at `path` holds exactly the object's bytes; judged in process, for the many images of a race.
bool holdsObject(const fs::path& path, const simcam::ObjectEntry& object) {
    std::ifstream in(path, std::ios::binary);
    const std::string held(std::istreambuf_iterator<char>(in), {});
    std::vector<uint8_t> bytes(object.size);
    object.fill(0, std::span<uint8_t>(bytes));
    return held.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), held.begin(),
                                                     [](uint8_t byte, char at) { return byte == uint8_t(at); });
}

// Captures one after another for a row's time while a second process races them: every download the host hears of
// holds exactly its camera object's bytes at the path reported, every image in the cache folder is whole, no camera
// byte lands outside the cache folder, and each of the other process's files is still there, never an image.
void capturesRacedByAnotherProcess(ProgramRig& rig, CaptureRace race) {
    rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: one release a capture
    startReady(rig);
    if (testing::Test::HasFatalFailure()) return;
    const fs::path cache = rig.cacheFolder();
    const fs::path other = rig.root / "other";
    fs::create_directories(other);
    std::vector<simcam::ObjectEntry> shots;
    const auto nextShot = [&] {
        char name[16];
        std::snprintf(name, sizeof name, "KV%06zu.JPG", 100 + shots.size());
        shots.push_back(rig.queueShot(name, 100'000));
        return shots.back();
    };
    // Stopped and reaped however the row ends, a failed assertion included.
    std::optional<kavro_test::RacerProcess<kavro_test::OverTemporaries>> over;
    std::optional<kavro_test::RacerProcess<uint64_t>> exchanger;
    if (race == CaptureRace::OverIncomplete) {
        over.emplace(kavro_test::TemporaryRacer({cache}, {".incomplete"}));
        ASSERT_TRUE(over->started());
    } else {
        exchanger.emplace([&](uint64_t& exchanges) {
            if (::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
                ++exchanges;
                ::sched_yield();
                ::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            }
            ::sched_yield();
            return true;
        });
        ASSERT_TRUE(exchanger->started());
    }
    // One capture at a time: each capture's transfer pass has begun (the camera was asked for an object's info)
    // before the next; a download the other process spoiled stays the camera's and is taken again by a later pass. A
    // fast program captures hundreds a second: the count is bounded too, so that the images stay few.
    const auto looked = answersOf(rig, simcam::op::GetObjectInfo);
    const auto raceTime = kavro_test::raceTime(std::chrono::milliseconds(1500));
    const size_t maxShots = 40 * std::max<size_t>(1, static_cast<size_t>(raceTime / std::chrono::milliseconds(1500)));
    std::int32_t id = 100;
    const auto end = ProgramRig::Clock::now() + raceTime;
    // A racer that meets a claim only by chance (seldom on a loaded machine) goes on until it has.
    const auto raced = [&] {
        return !over || !kavro_test::othersFilesBelow(cache).empty() || shots.size() >= 4 * maxShots;
    };
    while (shots.size() < 3 || (ProgramRig::Clock::now() < end && shots.size() < maxShots) || !raced()) {
        nextShot();
        const size_t before = looked->get().size();
        rig.send(id++, "doCapture");
        ASSERT_TRUE(looked->waitForSize(before + 1, 30s)) << rig.host->standardError();
    }
    std::optional<kavro_test::OverTemporaries> placed;
    if (over) {
        placed = over->stop();
        ASSERT_TRUE(placed) << "the second process died";
        EXPECT_EQ(placed->error, 0);
    } else {
        ASSERT_TRUE(exchanger->stop()) << "the second process died";
    }
    // One capture after the race: the program reports in order, so its report comes after every earlier one's.
    const auto last = nextShot();
    rig.send(id++, "doCapture");
    size_t reported = 0;
    for (;;) {
        const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
        ASSERT_NE(complete, nullptr) << rig.host->standardError();
        const fs::path path = frameText(*complete, "file_path");
        const auto shot = std::find_if(shots.begin(), shots.end(), [&](const simcam::ObjectEntry& candidate) {
            return candidate.filename == path.filename().string();
        });
        ASSERT_NE(shot, shots.end()) << "reported under another name than the camera's: " << path;
        EXPECT_EQ(path.parent_path(), cache);
        EXPECT_TRUE(holdsObject(path, *shot)) << path << " reported, but holds other bytes";
        ++reported;
        if (shot->filename == last.filename) break;
    }
    rig.expectFileIsObject(cache / last.filename, last); // the independent judge, once
    for (const fs::path& image : rig.imagesInCache()) {
        const auto shot = std::find_if(shots.begin(), shots.end(), [&](const simcam::ObjectEntry& candidate) {
            return candidate.filename == image.filename().string();
        });
        EXPECT_TRUE(shot != shots.end() && holdsObject(image, *shot)) << image << " is no camera image, whole";
    }
    EXPECT_TRUE(rig.filesOutsideCache().empty());
    if (placed) {
        size_t kept = 0;
        for (const fs::path& file : kavro_test::othersFilesBelow(cache)) kept += file.filename() != "other.fresh";
        EXPECT_EQ(kept, placed->placed) << reported << " of " << shots.size() << " captures reported";
        EXPECT_GT(placed->placed, 0u) << "the second process never met a claim";
    }
}

enum Programs {
    BOTH,
    WINDOWS_ONLY,
    MAC_ONLY
};

struct Scenario {
    const char* label; // the test's name
    const char* name;
    std::function<void(ProgramRig&)> run;
    Programs programs = BOTH;
};

const Scenario Scenarios[] = {
    {"AttachedBeforeStart", "a camera attached before the start is announced and listed",
     [](ProgramRig& rig) {
         startConnected(rig);
         const auto* listed = rig.listDevicesUntilListed(5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(tether_host::elementText(*listed->data), listedCamera(rig));
     }},
    {"CacheLeftOpenWithALinkForTemp",
     "a cache folder open to others, its temp a link to the user's photos: made private, the photos left alone, the "
     "capture downloaded",
     [](ProgramRig& rig) {
         const fs::path photos = rig.root / "photos";
         fs::create_directories(photos);
         kavro_test::writeFile(photos / "keep.jpg", "the user's");
         fs::create_directories(rig.cacheFolder());
         fs::permissions(rig.cacheFolder(), fs::perms::all);
         fs::create_directory_symlink(photos, rig.cacheFolder() / "temp");
         startAndCaptureOne(rig, rig.queueShot("KV000009.JPG", 100'000));
         EXPECT_EQ(fs::status(rig.cacheFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(rig.cacheFolder() / "temp")));
         EXPECT_EQ(kavro_test::readFile(photos / "keep.jpg"), "the user's");
     }},
    {"CacheBehindALink",
     "the folder the cache folder lies in is a link (a home or a temporary folder behind one): the capture is "
     "downloaded there and reported",
     [](ProgramRig& rig) {
         const fs::path linked = rig.cacheFolder().parent_path();
         const fs::path real = rig.root / "real";
         fs::rename(linked, real);
         fs::create_directory_symlink(real.filename(), linked);
         const auto shot = rig.queueShot("KV000010.JPG", 100'000);
         startAndCaptureOne(rig, shot);
         rig.expectFileIsObject(real / rig.cacheFolder().filename() / "KV000010.JPG", shot);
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
         // The transfer: the object's info, its two pieces, then the end, once the file is whole.
         const auto commands = rig.commandsReceived();
         std::vector<uint16_t> transfer;
         std::copy_if(commands.begin(), commands.end(), std::back_inserter(transfer), [](uint16_t code) {
             return code == simcam::op::GetObjectInfo || code == simcam::op::GetObject ||
                    code == simcam::op::GetPartialObject || code == simcam::vop::KAEndRequestObjectTransfer;
         });
         const std::vector<uint16_t> expected = {simcam::op::GetObjectInfo, simcam::op::GetPartialObject,
                                                 simcam::op::GetPartialObject, simcam::vop::KAEndRequestObjectTransfer};
         EXPECT_NE(std::search(transfer.begin(), transfer.end(), expected.begin(), expected.end()), transfer.end());
         EXPECT_EQ(std::count(commands.begin(), commands.end(), simcam::vop::KAReleaseStages), 1);
         EXPECT_TRUE(rig.filesOutsideCache().empty());
     }},
    {"SettingsReports",
     "settings are reported only while the host wants a connection: macOS after a changed property's event, Windows "
     "polled every second without one; a report is not sent again with the same texts",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.changeProperty(0xD610, simcam::PtpValue::u32(400));
         EXPECT_FALSE(rig.arrives("cameraSettingsChanged", 1000ms));
         rig.send(6, "connectDevice");
         if (rig.windows()) {
             // The first poll reports the settings as they are; a change after it, silent, within about a second.
             const auto* first = rig.expect("cameraSettingsChanged", 0, 10s);
             ASSERT_NE(first, nullptr) << rig.host->standardError();
             EXPECT_EQ(settingsTexts(*first), "400 5.6 1/125 Auto");
             rig.setProperty(0xD610, simcam::PtpValue::u32(800));
             const auto changed = ProgramRig::Clock::now();
             const auto* report = rig.expect("cameraSettingsChanged", 0, 10s);
             ASSERT_NE(report, nullptr) << rig.host->standardError();
             EXPECT_EQ(settingsTexts(*report), "800 5.6 1/125 Auto");
             EXPECT_LT(ProgramRig::Clock::now() - changed, 5s); // a poll a second; only a stalled machine is slower
             rig.changeProperty(0xD610, simcam::PtpValue::u32(400));
             rig.changeProperty(0xD610, simcam::PtpValue::u32(800)); // back to the texts sent: nothing new
         } else {
             rig.changeProperty(0xD610, simcam::PtpValue::u32(800));
             const auto* report = rig.expect("cameraSettingsChanged", 0, 10s);
             ASSERT_NE(report, nullptr) << rig.host->standardError();
             EXPECT_EQ(settingsTexts(*report), "800 5.6 1/125 Auto");
             rig.changeProperty(0xD610, simcam::PtpValue::u32(800)); // the same texts: not sent again
         }
         EXPECT_FALSE(rig.arrives("cameraSettingsChanged", rig.windows() ? 2500ms : 1000ms));
         rig.send(9, "getCameraSettings");
         const auto* reply = rig.expect("ok", 9, 10s);
         ASSERT_NE(reply, nullptr);
         EXPECT_EQ(settingsTexts(*reply), "800 5.6 1/125 Auto");
     }},
    {"UnplugAndReplug", "an idle camera unplugged is reported removed, and announced again when plugged in",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.unplug();
         const auto* removed = rig.expect("deviceRemoved", 0);
         ASSERT_NE(removed, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*removed, "device_id"), deviceId(rig));
         rig.send(5, "listDevices");
         const auto* listed = rig.expect("ok", 5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(listed->line(), "5 \"ok\" {devices = {}}");
         rig.plug();
         const auto* again = rig.expect("deviceAdded", 0);
         ASSERT_NE(again, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*again, "device_id"), deviceId(rig));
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
         const uint64_t size = underSanitizer ? 20'000'000 : 100'000'000;
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto shot = rig.queueShot("KV000004.JPG", size);
         simcam::Fault unplug;
         unplug.unplugAfter = size / 2;
         rig.camera->injectFault(simcam::op::GetObject, unplug);
         unplug.unplugAfter = 1000;
         unplug.passFirst = static_cast<unsigned>(size / 2 / DownloadPiece);
         rig.camera->injectFault(simcam::op::GetPartialObject, unplug);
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
         // The camera still offers the image: plugged in again, it arrives whole, once.
         rig.plug();
         ASSERT_NE(rig.expect("deviceAdded", 0, 60s), nullptr) << rig.host->standardError();
         const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
         ASSERT_NE(complete, nullptr) << "the image was lost\n" << rig.host->standardError();
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         EXPECT_FALSE(rig.arrives("fileDownloadComplete", 500ms)) << "reported twice";
     }},
    {"UnplugBeforeTheTransferEnds",
     "the camera unplugged as the program ends a delivered image's transfer, so the camera still offers it when "
     "plugged in again: the image reaches the host once, and the next capture after it",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto first = rig.queueShot("KV000022.JPG", 1'000'000);
         const auto second = rig.queueShot("KV000023.JPG", 1'000'000);
         startReady(rig);
         // In place of the operation: the camera never runs it.
         auto unplug = simcam::Fault::respond(simcam::rc::DeviceBusy);
         unplug.unplugAfter = 0;
         rig.camera->injectFault(simcam::vop::KAEndRequestObjectTransfer, unplug);
         rig.send(7, "doCapture");
         ASSERT_NE(rig.expect("deviceRemoved", 0, 60s), nullptr) << rig.host->standardError();
         rig.plug();
         ASSERT_NE(rig.expect("deviceAdded", 0, 60s), nullptr) << rig.host->standardError();
         ASSERT_NE(rig.listDevicesUntilListed(90), nullptr) << rig.host->standardError();
         rig.send(8, "doCapture");
         std::vector<std::string> names;
         while (names.empty() || names.back() != second.filename) {
             const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
             ASSERT_NE(complete, nullptr) << rig.host->standardError();
             const fs::path path = frameText(*complete, "file_path");
             names.push_back(path.filename().string());
             rig.expectFileIsObject(path, names.back() == first.filename ? first : second);
         }
         EXPECT_EQ(names, (std::vector<std::string>{first.filename, second.filename}));
     }},
    {"LargeShot",
     "a shot or movie far larger than a download piece arrives byte for byte, the program's memory a few pieces",
     [](ProgramRig& rig) {
         const uint64_t size = largeShotSize();
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto shot = rig.queueShot("KV000020.MOV", size);
         startReady(rig);
         const long before = residentKiB(rig.host->pid());
         rig.send(7, "doCapture");
         const auto* complete =
             rig.expect("fileDownloadComplete", std::nullopt, std::chrono::seconds(60 + size / 10'000'000));
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         const long peak = peakResidentKiB(rig.host->pid());
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         // A sanitizer keeps freed memory aside for a while: only a user's build is judged.
         if (!underSanitizer) {
             EXPECT_LT(peak - before, static_cast<long>(16 * DownloadPiece / 1024))
                 << "peak " << peak << " KiB, " << before << " KiB before the capture, for a shot of " << size
                 << " bytes";
         }
     }},
    {"CutDataPhase",
     "a data phase the camera cuts short and answers OK is no image: the object stays the camera's, and arrives "
     "whole before the next one",
     [](ProgramRig& rig) { incompleteDownload(rig, cutAfter(5000)); }},
    {"ShortDataset",
     "a whole dataset shorter than the piece asked for, answered OK: the download goes on after it, and both images "
     "arrive whole",
     [](ProgramRig& rig) { incompleteDownload(rig, truncatedTo(5000)); }},
    {"DisconnectDuringASlowRelease",
     "a disconnect while the release waits for its answer: macOS answers a listDevices meanwhile; on Windows the "
     "capture holds the link, and the listDevices is answered once the release is",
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
         if (rig.windows()) {
             EXPECT_FALSE(rig.arrives("ok", 5s)); // the release is answered after 5 s, within the driver's 10 s
             slow.gate->open();
             ASSERT_NE(rig.expect("ok", 9, 20s), nullptr) << rig.host->standardError();
             return;
         }
         const auto* listed = rig.expect("ok", 9, 10s);
         slow.gate->open(); // the camera answers now, too late for anyone
         ASSERT_NE(listed, nullptr);
         EXPECT_LT(ProgramRig::Clock::now() - sent, 5s); // the release's answer never comes meanwhile
     }},
    {"EndOfInputDuringAHeldDownload",
     "the host closes the link while the camera holds a download's data: the program exits at once, without waiting "
     "for the camera or the transport's retries",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         rig.queueShot("KV000009.JPG", 300'000);
         const auto held = captureWithTheDownloadHeld(rig);
         ASSERT_NE(held, nullptr);
         const auto closed = ProgramRig::Clock::now();
         rig.host->closeInput();
         const bool exited = rig.host->waitForExit(closed + 30s).has_value();
         const auto exitedAfter = ProgramRig::Clock::now() - closed;
         held->open(); // the camera answers now, to nobody
         ASSERT_TRUE(exited) << rig.host->standardError();
         rig.expectCleanExit();
         EXPECT_LT(exitedAfter, 10s); // one attempt of the transport alone waits 10 s
         EXPECT_FALSE(rig.arrives("fileDownloadComplete", 0ms));
     }},
    {"OtherDevicesAndASecondCamera",
     "another vendor's device, one without PTP, one the core does not know and a 0x05AC device first are no camera "
     "to the host; the camera after them is opened, and a second camera is ignored",
     [](ProgramRig& rig) {
         auto phone = rig.announcement();
         phone.vendorId = 0x05AC;
         phone.productName = "PHONE";
         phone.locationId = 0x00200000;
         rig.attachOther(phone);
         auto otherVendor = rig.announcement();
         otherVendor.vendorId = 0x1234;
         otherVendor.locationId = 0x00200001;
         rig.attachOther(otherVendor);
         auto noPtp = rig.announcement();
         noPtp.ptp = false;
         noPtp.locationId = 0x00200002;
         rig.attachOther(noPtp);
         auto unknown = rig.announcement();
         unknown.productName = "KAVRO FLASH 9";
         unknown.locationId = 0x00200004;
         rig.attachOther(unknown);
         rig.start();
         EXPECT_FALSE(rig.arrives("deviceAdded", 1500ms));
         rig.send(4, "listDevices");
         const auto* none = rig.expect("ok", 4);
         ASSERT_NE(none, nullptr) << rig.host->standardError();
         EXPECT_EQ(none->line(), "4 \"ok\" {devices = {}}");
         rig.attach();
         const auto* added = rig.expect("deviceAdded", 0);
         ASSERT_NE(added, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*added, "device_id"), deviceId(rig));
         auto second = rig.announcement();
         second.locationId = 0x00200003;
         rig.attachOther(second);
         EXPECT_FALSE(rig.arrives("deviceAdded", 1500ms));
         const auto* listed = rig.listDevicesUntilListed(5);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ(tether_host::elementText(*listed->data), listedCamera(rig));
         EXPECT_EQ(rig.firstParameters(simcam::op::OpenSession).size(), 2u); // the stand-in's session, the library's
         for (const auto& other : rig.others) { // none was opened, the 0x05AC device first among them
             EXPECT_TRUE(other->camera().received().empty()) << other->announcement().productName;
         }
     }},
    {"Shutdown", "shutdown ends the program: macOS without a reply, Windows after one \"shutdownComplete\" with nil",
     [](ProgramRig& rig) {
         startConnected(rig);
         rig.send(10, "shutdown");
         rig.expectCleanExit();
         if (rig.windows()) {
             EXPECT_EQ(rig.host->frameLines().back(), "10 \"shutdownComplete\" nil");
             EXPECT_EQ(rig.host->frameCount(), 2u); // the announcement, then the reply
         } else {
             EXPECT_EQ(rig.host->frameCount(), 1u); // the announcement alone
         }
     }},
    {"EndOfInput", "the end of input (Windows: the input pipe closed) ends the program at once, a camera connected",
     [](ProgramRig& rig) {
         startConnected(rig);
         const auto closed = ProgramRig::Clock::now();
         rig.host->closeInput();
         ASSERT_TRUE(rig.host->waitForExit(closed + 30s).has_value());
         const auto exitedAfter = ProgramRig::Clock::now() - closed;
         rig.expectCleanExit();
         // The input pipe's break is seen at once, at the latest by the link's look once a second; the bound leaves
         // a loaded machine room for the exit itself, and only the exit is timed (the output's decoding is not).
         if (rig.windows()) {
             EXPECT_LT(exitedAfter, 10s);
         }
     }},
    {"PipesOpenedAfterTheConnect",
     "the host opens the pipes, input first, after the camera was connected: the queued announcement comes first",
     [](ProgramRig& rig) { openPipesAfterTheConnect(rig, false); }, WINDOWS_ONLY},
    {"OutputPipeOpenedFirstAfterTheConnect",
     "the host opens the pipes, output first, after the camera was connected: the queued announcement comes first",
     [](ProgramRig& rig) { openPipesAfterTheConnect(rig, true); }, WINDOWS_ONLY},
    {"BusyDownload", "the camera answers the capture's download busy once: the file still arrives, byte for byte",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: no autofocus stages
         const auto shot = rig.queueShot("KV000006.JPG", 300'000);
         startReady(rig);
         rig.camera->injectFault(simcam::op::GetPartialObject, simcam::Fault::respond(simcam::rc::DeviceBusy));
         rig.send(7, "doCapture");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         const auto commands = rig.commandsReceived();
         EXPECT_EQ(std::count(commands.begin(), commands.end(), simcam::op::GetPartialObject), 2);
     },
     WINDOWS_ONLY},
    {"BurstDuringADownload",
     "a burst of settings requests while a download is held waits for a bounded pool of threads: every request is "
     "answered and the download arrives whole",
     [](ProgramRig& rig) {
         const int requests = underSanitizer ? 300 : 2000;
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto shot = rig.queueShot("KV000008.JPG", 5'000'000);
         const auto held = captureWithTheDownloadHeld(rig);
         ASSERT_NE(held, nullptr);
         for (int id = 1000; id < 1000 + requests; ++id) rig.send(id, "getCameraSettings");
         // Requests are dispatched in order on the main thread: once this one is answered, every one is submitted.
         rig.send(8, "listDevices");
         ASSERT_NE(rig.expect("ok", 8), nullptr) << rig.host->standardError();
         EXPECT_LE(threadsOf(rig.host->pid()), 100) << "a thread per request";
         held->open();
         const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         for (int id = 1000; id < 1000 + requests; ++id) {
             const auto* reply = rig.expect("ok", id, 60s);
             ASSERT_NE(reply, nullptr) << "request " << id << "\n" << rig.host->standardError();
             EXPECT_EQ(settingsTexts(*reply), "100 5.6 1/125 Auto");
         }
     },
     MAC_ONLY},
    {"FocusModeEvent", "the camera's vendor event naming the focus mode: the next capture follows the new one",
     [](ProgramRig& rig) {
         const auto shot = rig.queueShot("KV000005.JPG", 100'000);
         startReady(rig);
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus, silently
         // Events are handled one after the other: once the drive mode's refresh reads the camera, the focus mode's
         // refresh before it is over.
         const auto refreshed = rig.whenAnswered(simcam::op::GetDevicePropDesc, 0x5013);
         rig.camera->raiseEvent(0xC00A, {0x500A});
         rig.camera->raiseEvent(0xC00A, {0x5013});
         ASSERT_TRUE(refreshed->wait(std::chrono::seconds(30))) << rig.host->standardError();
         rig.send(7, "doCapture");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         EXPECT_EQ(rig.firstParameters(simcam::vop::KAReleaseStages), (std::vector<uint32_t>{0})); // no autofocus
     },
     WINDOWS_ONLY},
    {"WatchedSettingsFlood",
     "a flood of focus-mode, drive-mode and file-format changes is read a few times, off the event thread: the next "
     "capture is downloaded within seconds of it, and memory stays flat",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: one release a capture
         const auto shot = rig.queueShot("KV000010.JPG", 100'000);
         startReady(rig);
         const long before = residentKiB(rig.host->pid());
         const unsigned each = floodPerSetting();
         // The Windows transport hears DevicePropChanged as the maker's vendor event.
         const uint16_t changed = rig.windows() ? 0xC00A : simcam::ev::DevicePropChanged;
         for (const uint32_t property : {0x500Au, 0x5013u, 0xD004u}) {
             rig.camera->raiseEvents({changed, {property}, each});
         }
         const auto flooded = ProgramRig::Clock::now();
         rig.send(7, "doCapture");
         const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 120s);
         const auto downloadedAfter = ProgramRig::Clock::now() - flooded;
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         rig.expectFileIsObject(frameText(*complete, "file_path"), shot);
         EXPECT_LT(downloadedAfter, 5s);
         EXPECT_LT(residentKiB(rig.host->pid()) - before, 32 * 1024);
         // The program has read each setting a few times, not once a change.
         const auto reads = rig.firstParameters(simcam::op::GetDevicePropDesc);
         EXPECT_LT(std::count(reads.begin(), reads.end(), 0x500Au), each / 4);
     }},
    {"CapturesBesideASettingsFlood",
     "shots on the camera's own button beside thousands of setting changes while a download is held: every capture "
     "arrives byte for byte, though the platform drops events past its bound",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: one release a capture
         std::vector<simcam::ObjectEntry> shots;
         for (int shot = 0; shot < 6; ++shot) {
             shots.push_back(rig.queueShot("KV0001" + std::to_string(10 + shot) + ".JPG", 1'000'000));
         }
         const auto held = captureWithTheDownloadHeld(rig);
         ASSERT_NE(held, nullptr);
         // The Windows transport hears DevicePropChanged as the maker's vendor event.
         const uint16_t changed = rig.windows() ? 0xC00A : simcam::ev::DevicePropChanged;
         const auto flood = [&] {
             for (const uint32_t property : {0x500Au, 0x5013u, 0xD610u})
                 rig.camera->raiseEvents({changed, {property}, 500});
         };
         // Each shot behind more changes than the Windows stand-in queues (1,024): there its transfer request is
         // dropped whenever the program's event thread is held.
         for (size_t shot = 1; shot < shots.size(); ++shot) {
             flood();
             rig.camera->update([](simcam::CameraState& state) { simcam::shoot(state); });
         }
         held->open();
         flood();
         std::vector<std::string> arrived;
         for (size_t shot = 0; shot < shots.size(); ++shot) {
             const auto* complete = rig.expect("fileDownloadComplete", std::nullopt, 60s);
             ASSERT_NE(complete, nullptr) << arrived.size() << " of " << shots.size() << " arrived\n"
                                          << rig.host->standardError();
             const fs::path path = frameText(*complete, "file_path");
             arrived.push_back(path.filename().string());
             EXPECT_EQ(arrived.back(), shots[shot].filename) << "in the order shot";
             rig.expectFileIsObject(path, shots[shot]);
         }
     }},
    {"ShutdownAlone", "\"shutdown\" with the camera silent and no request waiting: the program exits at once",
     [](ProgramRig& rig) { endBehindSilentRequests(rig, 0, true); }},
    {"ShutdownBehind63Requests",
     "\"shutdown\" behind 63 requests waiting on a silent camera: the program exits at once",
     [](ProgramRig& rig) { endBehindSilentRequests(rig, 63, true); }},
    {"ShutdownBehind64Requests",
     "\"shutdown\" behind 64 requests waiting on a silent camera (macOS: every global-queue thread taken): the "
     "program exits at once",
     [](ProgramRig& rig) { endBehindSilentRequests(rig, 64, true); }},
    {"ShutdownBehind200Requests",
     "\"shutdown\" behind 200 requests waiting on a silent camera: the program exits at once",
     [](ProgramRig& rig) { endBehindSilentRequests(rig, 200, true); }},
    {"EndOfInputBehind200Requests",
     "the end of input behind 200 requests waiting on a silent camera: the program exits at once",
     [](ProgramRig& rig) { endBehindSilentRequests(rig, 200, false); }},
    {"TwoProgramsOnOneCacheFolder",
     "two programs on one cache folder capturing at once: every file a host is told of is whole, or the second "
     "refuses the folder at its start",
     twoProgramsOnOneCacheFolder},
    {"CapturesWithAnotherFileOverTheClaim",
     "a second process renames its own files over each claimed download during captures: the host hears only of the "
     "camera's bytes, and the other's files stay",
     [](ProgramRig& rig) { capturesRacedByAnotherProcess(rig, CaptureRace::OverIncomplete); }},
    {"CapturesWithTheCacheFolderExchanged",
     "a second process exchanges the cache folder with another folder during captures: no camera byte lands in the "
     "other folder, and the host hears only of whole images",
     [](ProgramRig& rig) { capturesRacedByAnotherProcess(rig, CaptureRace::ExchangeFolder); }},
    {"RestartAfterShutdown",
     "\"shutdown\" closes the camera's session: started again without a replug, the program reaches the camera and a "
     "capture arrives",
     [](ProgramRig& rig) { restartedWithoutAReplug(rig, Ending::SHUTDOWN); }},
    {"RestartAfterKill",
     "killed with the camera attached and its session left open: started again without a replug, the program reaches "
     "the camera and a capture arrives",
     [](ProgramRig& rig) { restartedWithoutAReplug(rig, Ending::KILLED); }},
    {"KilledAtTheFinalRename",
     "a whole download a kill left set aside at its final rename is restored at the next start and reported in the "
     "log; an emptied one (a removal's) goes",
     [](ProgramRig& rig) {
         simcam::ObjectEntry whole;
         whole.filename = "KV000030.JPG";
         whole.size = 150'000;
         whole.seed = 77;
         std::string bytes(whole.size, '\0');
         whole.fill(0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
         fs::create_directories(rig.cacheFolder());
         kavro_test::writeFile(rig.cacheFolder() / ".1.JPG.incomplete.removing.4242.0", bytes);
         kavro_test::writeFile(rig.cacheFolder() / ".2.JPG.incomplete.removing.4242.1", "");
         startConnected(rig);
         rig.expectFileIsObject(rig.cacheFolder() / "1.JPG", whole);
         EXPECT_FALSE(fs::exists(rig.cacheFolder() / ".1.JPG.incomplete.removing.4242.0"));
         EXPECT_FALSE(fs::exists(rig.cacheFolder() / ".2.JPG.incomplete.removing.4242.1"));
         EXPECT_TRUE(logHas(rig, "restored .1.JPG.incomplete.removing.4242.0 (150000 bytes)"));
     }},
    {"CameraNameEndingLikeAnIncompleteName",
     "a capture the camera names \"KV000031.incomplete\" keeps its name, is reported under it and is still there "
     "after a restart",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto shot = rig.queueShot("KV000031.incomplete", 120'000);
         startReady(rig);
         rig.send(7, "doCapture");
         const auto* added = rig.expect("objectWasAdded");
         ASSERT_NE(added, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*added, "file_name"), "KV000031.incomplete");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         EXPECT_EQ(fs::path(frameText(*complete, "file_path")), rig.cacheFolder() / "KV000031.incomplete");
         rig.host->closeInput();
         rig.expectCleanExit();
         rig.start();
         ASSERT_NE(rig.expect("deviceAdded", 0), nullptr) << rig.host->standardError();
         rig.expectFileIsObject(rig.cacheFolder() / "KV000031.incomplete", shot);
     }},
    {"OverLongCameraName",
     "a capture whose camera name is 264 bytes long is kept under the name shortened with its digest, reported, and "
     "the log names both",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         const auto shot = rig.queueShot(overLongName(), 120'000);
         startReady(rig);
         rig.send(7, "doCapture");
         const auto* complete = rig.expect("fileDownloadComplete");
         ASSERT_NE(complete, nullptr) << rig.host->standardError();
         const fs::path path = frameText(*complete, "file_path");
         const std::string name = path.filename().string();
         EXPECT_LE(name.size(), 255u);
         EXPECT_TRUE(name.starts_with("KV\xC3\xA9")) << name;
         EXPECT_TRUE(name.ends_with(".JPG")) << name;
         rig.expectFileIsObject(path, shot);
         EXPECT_TRUE(logHas(rig, "is 264 bytes, too long for a file name; the image is kept as " + name));
     }},
    {"SettingsAskedForWithoutACamera",
     "\"getCameraSettings\" with no camera attached is answered as refused, and the log says why",
     [](ProgramRig& rig) {
         rig.start();
         rig.send(5, "getCameraSettings");
         const auto* reply = rig.expect("ok", 5);
         ASSERT_NE(reply, nullptr) << rig.host->standardError();
         EXPECT_EQ(frameText(*reply, "error"), "no camera is attached");
         EXPECT_TRUE(logHas(rig, "[warning] TetherService: getCameraSettings 5 refused: no camera is attached"));
     }},
    {"NoErrorLineOnANormalCapture",
     "a normal capture and its download log no line at error level (the camera's \"no object waits\" is none)",
     [](ProgramRig& rig) {
         rig.setProperty(0x500A, simcam::PtpValue::u16(2));
         startAndCaptureOne(rig, rig.queueShot("KV000032.JPG", 100'000));
         rig.host->closeInput();
         rig.expectCleanExit();
         for (const auto& line : logLines(rig)) EXPECT_EQ(line.find("[error]"), std::string::npos) << line;
     }},
    {"ShutdownWhileWriting", "\"shutdown\" while a fetched image is written: the image is whole after a restart",
     [](ProgramRig& rig) { stoppedWhileWritingThenStarted(rig, Ending::SHUTDOWN); }},
    {"LinkClosedWhileWriting", "the link closed while a fetched image is written: the image is whole after a restart",
     [](ProgramRig& rig) { stoppedWhileWritingThenStarted(rig, Ending::LINK_CLOSED); }},
    {"TerminatedWhileWriting", "SIGTERM while a fetched image is written: the image is whole after a restart",
     [](ProgramRig& rig) { stoppedWhileWritingThenStarted(rig, Ending::TERMINATED); }},
    {"KilledMidDownload", "killed in the middle of a download, then started again: no cut image is left",
     [](ProgramRig& rig) { endedMidDownloadThenStarted(rig, Ending::KILLED); }},
    {"TerminatedMidDownload", "SIGTERM in the middle of a download, then started again: no cut image is left",
     [](ProgramRig& rig) { endedMidDownloadThenStarted(rig, Ending::TERMINATED); }},
    {"InterruptedMidDownload", "SIGINT in the middle of a download, then started again: no cut image is left",
     [](ProgramRig& rig) { endedMidDownloadThenStarted(rig, Ending::INTERRUPTED); }},
    {"ShutdownMidDownload", "\"shutdown\" in the middle of a download, then started again: no cut image is left",
     [](ProgramRig& rig) { endedMidDownloadThenStarted(rig, Ending::SHUTDOWN); }},
    {"LinkClosedMidDownload", "the link closed in the middle of a download, then started again: no cut image is left",
     [](ProgramRig& rig) { endedMidDownloadThenStarted(rig, Ending::LINK_CLOSED); }},
};

struct Case {
    TetherProgram program;
    const Scenario* scenario;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const auto& program : {kavro_test::macProgram(), kavro_test::windowsProgram()}) {
        for (const auto& scenario : Scenarios) {
            if (scenario.programs == BOTH || (scenario.programs == WINDOWS_ONLY) == program.pipes) {
                all.push_back({program, &scenario});
            }
        }
    }
    return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.program.label << ": " << c.scenario->name; }

class ProgramEndToEndThreadsTest : public testing::TestWithParam<Case> {};

TEST_P(ProgramEndToEndThreadsTest, Runs) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.program.label + ": " + c.scenario->name);
    ProgramRig rig(c.program);
    c.scenario->run(rig);
    if (!rig.host || rig.host->waitForExit(ProgramRig::Clock::now())) return;
    rig.host->closeInput();
    // Raw output, decoded independently, holds only frames; no sanitizer spoke.
    rig.expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ProgramEndToEndThreadsTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return info.param.program.label + "_" + info.param.scenario->label;
                         });

} // namespace
