/*
 * Runs a TetherTask over pipes and checks which thread a framed request reaches the core on, how
 * long dispatch waits and what leads to the exit. A test builds the rig, writes frames to the
 * input pipe and runs the main loop until an awaited entry turns up. The journal is the shared
 * record: the recording core fills it from the main loop and the global queue, and the exit
 * handler adds its own line. The task exists only once the main loop runs, as its construction is
 * posted there.
 */
#include "DoDozORTable.h"
#include "TetherTask.h"
#include "support/HostFrames.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include "platform/Application.h"
#include "platform/FileHandle.h"
#include "platform/Folders.h"
#include "platform/GlobalQueue.h"
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using kavro_test::pythonFrames;
using kavro_test::ScopedMainLog;
using kavro_test::WaitLimit;
using Clock = NSRunLoop::Clock;

// A core that notes each call: its name, id, whether data came, and whether it ran on the main loop.
class RecordingCore : public TetherCore {
public:
    explicit RecordingCore(kavro_test::Journal& journal) : _journal(journal) {}

    void startBrowsing() override { _note("startBrowsing", 0, nullptr); }
    void listDevices(long id, const DoDozOR* data) override { _note("listDevices", id, data); }
    void connectDevice(long id, const DoDozOR* data) override { _note("connectDevice", id, data); }
    void disconnectDevice(long id, const DoDozOR* data) override { _note("disconnectDevice", id, data); }
    void getDeviceInfo(long id, const DoDozOR* data) override { _note("getDeviceInfo", id, data); }
    void doCapture(long id, const DoDozOR* data) override { _note("doCapture", id, data); }
    void getCameraSettings(long id, const DoDozOR* data) override { _note("getCameraSettings", id, data); }
    void shutdown() override { _note("shutdown", 0, nullptr); }

private:
    // An entry reads "listDevices 1 data main": the call, the id, "data" or "-" for a null
    // pointer, then "main" or "queue". A call off the main loop counts as "queue", whichever
    // thread it is on.
    void _note(const std::string& call, long id, const DoDozOR* data) {
        _journal.add(call + " " + std::to_string(id) + (data ? " data" : " -") +
                     (NSRunLoop::mainRunLoop().isCurrent() ? " main" : " queue"));
    }
    kavro_test::Journal& _journal;
};

// One delegate over two pipes, in a temporary home; the main run loop runs on the test thread and
// terminate() only notes that the process would end.
class TetherTaskRig {
public:
    explicit TetherTaskRig(bool withCore) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        hostWrites = in[1];
        hostReads = out[0];
        ::setenv("XDG_CACHE_HOME", (home.path() / "caches").c_str(), 1);
        NSApplication::sharedApplication().setExitHandler([this](int status) {
            journal.add("exit " + std::to_string(status));
            NSRunLoop::mainRunLoop().stop();
        });
        // Posted rather than run here: `task` stays null until a test first runs the main loop.
        // Frames written before that wait in the pipe.
        NSRunLoop::mainRunLoop().performBlock([this, withCore, in0 = in[0], out1 = out[1]] {
            TetherCoreFactory factory;
            if (withCore) {
                factory = [this](const libkavro::HeldFolder& folder) {
                    cacheFolder = folder.path().string();
                    return std::make_unique<RecordingCore>(journal);
                };
            }
            task = std::make_unique<TetherTask>(NSFileHandle::create(in0, true), NSFileHandle::create(out1, true),
                                                factory);
        });
    }
    ~TetherTaskRig() {
        if (hostWrites >= 0) {
            ::close(hostWrites);
        }
        // Queued calls write to the journal through the core, so they must end before the task
        // goes.
        GlobalQueue::defaultQueue().waitUntilIdle();
        task.reset();
        ::close(hostReads);
        // Blocks still pending may hold `this`, the constructing one too if the loop never ran.
        NSRunLoop::mainRunLoop().discardPending();
        NSApplication::sharedApplication().setExitHandler(nullptr);
        ::unsetenv("XDG_CACHE_HOME");
    }

    void write(const std::vector<std::byte>& bytes) {
        // The main loop may not be running yet, so the frames have to fit in the pipe's buffer.
        ASSERT_EQ(::write(hostWrites, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The exchange leaves -1 behind, so the destructor does not close the descriptor a second
    // time.
    void closeInput() { ::close(std::exchange(hostWrites, -1)); }
    // Runs the main loop until the journal holds `entry`.
    bool runUntil(const std::string& entry) {
        // The journal is filled from other threads too: wake the loop whenever it grows.
        return NSRunLoop::mainRunLoop().runUntil(
            [&] {
                const auto entries = journal.get();
                return std::find(entries.begin(), entries.end(), entry) != entries.end();
            },
            Clock::now() + WaitLimit);
    }

    kavro_test::TempDir home;
    kavro_test::Journal journal;
    std::unique_ptr<TetherTask> task;
    std::string cacheFolder;
    int hostWrites = -1;
    int hostReads = -1;
};

// Requests 6 to 11 carry names that reach no method of the core: names it does not know, one with
// the wrong capital, a number and a table. Request 12 has no data, yet the core is handed a
// non-null pointer, hence "disconnectDevice 12 data main".
TEST(TetherTaskThreadsTest, EachRequestRunsWhereItsKindRunsAndUnknownOnesAreDropped) {
    ScopedMainLog log;
    TetherTaskRig rig(true);
    rig.write(pythonFrames(R"([
      {"id": 1, "name": "listDevices", "data": {"table": []}},
      {"id": 2, "name": "connectDevice", "data": {"table": [["device_id", "x"]]}},
      {"id": 3, "name": "getDeviceInfo", "data": {"table": []}},
      {"id": 4, "name": "doCapture", "data": {"table": []}},
      {"id": 5, "name": "getCameraSettings", "data": {"table": []}},
      {"id": 6, "name": "downloadThumbnail", "data": {"table": []}},
      {"id": 7, "name": "getCaptureInfo"},
      {"id": 8, "name": "startDownload"},
      {"id": 9, "name": "ListDevices"},
      {"id": 10, "name": 42},
      {"id": 11, "name": {"table": [["a", 1]]}},
      {"id": 12, "name": "disconnectDevice"},
      {"id": 13, "name": "shutdown"}
    ])"));
    ASSERT_TRUE(rig.runUntil("exit 0"));
    // Queue calls may still be running when the exit is noted; the copy below must hold them all.
    GlobalQueue::defaultQueue().waitUntilIdle();
    auto entries = rig.journal.get();
    // The main-thread calls in order; the queue's calls in any order among them.
    const std::vector<std::string> mainCalls = {"startBrowsing 0 - main", "listDevices 1 data main",
                                                "connectDevice 2 data main", "disconnectDevice 12 data main"};
    std::vector<std::string> seenMain;
    std::vector<std::string> seenQueue;
    for (const auto& entry : entries) {
        (entry.ends_with(" main") ? seenMain : seenQueue).push_back(entry);
    }
    EXPECT_EQ(seenMain, mainCalls);
    // Sorted, as the queue's calls have no fixed order. "exit 0" lands in this list because it
    // does not end in " main".
    std::sort(seenQueue.begin(), seenQueue.end());
    EXPECT_EQ(seenQueue, (std::vector<std::string>{"doCapture 4 - queue", "exit 0", "getCameraSettings 5 - queue",
                                                   "getDeviceInfo 3 - queue", "shutdown 0 - queue"}));
    // "exit" follows "shutdown".
    const auto shutdownAt = std::find(entries.begin(), entries.end(), "shutdown 0 - queue");
    // Had "shutdown" been absent, its position would be the end and the comparison would fail.
    EXPECT_LT(shutdownAt, std::find(entries.begin(), entries.end(), "exit 0"));
    EXPECT_EQ(log.count("debug TetherTask: received message 9 ListDevices"), 1u);
    EXPECT_EQ(log.count("debug TetherTask: received message 10 "), 1u) << "a number is no name";
    EXPECT_EQ(rig.cacheFolder, (rig.home.path() / "caches" / NSBundle::mainBundle().bundleIdentifier()).string());
    EXPECT_TRUE(std::filesystem::is_directory(rig.cacheFolder));
}

TEST(TetherTaskThreadsTest, FramesOfOneReadAreDispatchedInOnePassAfterTheDelay) {
    TetherTaskRig rig(true);
    // Waits for the core to exist, so the time taken next covers the dispatch alone and not the
    // construction.
    ASSERT_TRUE(rig.runUntil("startBrowsing 0 - main"));
    // Taken before the write, so the measured span can only be longer than the task's own wait,
    // never shorter.
    const auto sent = Clock::now();
    rig.write(pythonFrames(R"([{"id": 1, "name": "listDevices"}, {"id": 2, "name": "listDevices"}])"));
    ASSERT_TRUE(rig.runUntil("listDevices 2 data main"));
    EXPECT_GE(Clock::now() - sent, TetherTask::kDispatchDelay);
    const auto entries = rig.journal.get();
    EXPECT_EQ(entries, (std::vector<std::string>{"startBrowsing 0 - main", "listDevices 1 data main",
                                                 "listDevices 2 data main"}));
    // End of input is the other way to an exit: the status is again 0, but no shutdown call
    // reaches the core.
    rig.closeInput();
    ASSERT_TRUE(rig.runUntil("exit 0"));
    EXPECT_EQ(rig.journal.count("shutdown 0 - queue"), 0u) << "the end of input does not shut the core down";
}

TEST(TetherTaskThreadsTest, WithoutACoreEveryRequestIsLoggedAndDropped) {
    ScopedMainLog log;
    TetherTaskRig rig(false);
    rig.write(pythonFrames(R"([{"id": 1, "name": "listDevices"}, {"id": 2, "name": "shutdown"}])"));
    // One error line per request makes two: shutdown is turned away just like listDevices.
    EXPECT_TRUE(NSRunLoop::mainRunLoop().runUntil(
        [&] { return log.count("error TetherTask: tetherService is null") == 2; }, Clock::now() + WaitLimit));
    rig.closeInput();
    ASSERT_TRUE(rig.runUntil("exit 0"));
    EXPECT_EQ(rig.journal.get(), std::vector<std::string>{"exit 0"}) << "shutdown did not reach a core";
}

} // namespace
