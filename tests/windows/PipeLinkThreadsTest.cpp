// The named-pipe host link in process, over a core that records what reaches it, with the host's side written from
// the wire's description (tether-host's pipe client).
#include "DoDozORTable.h"
#include "HostLink.h"
#include "PipeLink.h"
#include "SendMessageToClient.h"
#include "support/AppLogCapture.h"
#include "support/HexBytes.h"
#include "support/ThreadSync.h"
#include "windows/PipeFolder.h"
#include "windows/RecordingCore.h"
#include "windows/WinHost.h"

#include "platform/NamedPipes.h"
#include "platform/ProcessEnd.h"
#include "platform/Synch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using kavro_test::Journal;
using kavro_test::PipeFolder;
using kavro_test::RecordingCore;
using kavro_test::WinFrame;
using kavro_test::WinHost;

// One link in a temporary pipe folder, its queue installed as the host link, the process end noted instead of made.
class LinkRig {
public:
    LinkRig() {
        setProcessEndHandler([this](int code) { journal.add("exit " + std::to_string(code)); });
        installHostLink(outgoing);
    }
    ~LinkRig() {
        host.closeInput(); // the link ends on the broken pipe, so its thread can be joined
        link.reset();
        installHostLink(nullptr);
        setProcessEndHandler(nullptr);
        CloseHandle(serviceMutex);
    }

    void start() { ASSERT_TRUE(link->startPipeThread()); }

    PipeFolder folder;
    Journal journal;
    HANDLE serviceMutex = CreateMutexW(nullptr, FALSE, nullptr);
    RecordingCore core{journal, serviceMutex};
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    WinHost host{folder.path};
    std::unique_ptr<PipeLink> link =
        std::make_unique<PipeLink>(*outgoing, &core, serviceMutex, [this](UINT message, WPARAM, LPARAM) {
            journal.add(message == WM_CLOSE ? "post WM_CLOSE" : "post " + std::to_string(message));
            return TRUE;
        });
};

std::vector<std::byte> hexMessage(const std::string& hex) { return bytesFromHex(hex); }

// Whether another thread could take the service mutex within the wait limit (and let it go again): a reply may
// reach the host before its request has released the mutex, so the release is waited for, never assumed.
bool mutexFreed(HANDLE mutex) {
    DWORD waited = WAIT_FAILED;
    std::thread([&] {
        waited = WaitForSingleObject(mutex, static_cast<DWORD>(kavro_test::WaitLimit / std::chrono::milliseconds(1)));
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) ReleaseMutex(mutex);
    }).join();
    return waited == WAIT_OBJECT_0;
}

std::vector<std::string> namesAndIds(const std::vector<WinFrame>& frames) {
    std::vector<std::string> texts;
    for (const auto& frame : frames) {
        texts.push_back(frame.name + " " + std::to_string(frame.id) + (frame.data ? "" : " ?"));
    }
    return texts;
}

TEST(PipeLinkThreadsTest, RequestsReachTheCoreByTheTableAndShutdownIsAnsweredFirstAndEndsTheLink) {
    LinkRig rig;
    rig.start();
    rig.host.open();
    const struct {
        std::int32_t id;
        const char* name;
        const char* call; // what reaches the core; null: nothing
    } requests[] = {
        {1, "listDevices", "listDevices 1 {device_id = \"1\"} held"},
        {2, "getDeviceInfo", nullptr},
        {3, "connectDevice", "connectDevice 3 {device_id = \"3\"} held"},
        {4, "disconnectDevice", "disconnectDevice 4 {device_id = \"4\"} held"},
        {5, "doCapture", "doCapture 5 {device_id = \"5\"} held"},
        {6, "getCameraSettings", "getCameraSettings 6 {device_id = \"6\"} held"},
        {7, "updateCameraSetting", nullptr},
        {8, "downloadThumbnail", nullptr},
        {9, "getCaptureInfo", nullptr},
        {10, "startDownload", nullptr},
        {11, "ListDevices", nullptr},
    };
    std::vector<std::string> expectedCalls;
    for (const auto& request : requests) {
        // Each request's own data, so that the core's note shows whose bytes reached it.
        DoDozORTable table;
        table.Set("device_id", std::make_unique<DoDozORString>(std::to_string(request.id)));
        ASSERT_TRUE(rig.host.send(request.id, request.name, &table));
        if (request.call != nullptr) {
            expectedCalls.push_back(request.call);
        }
    }
    // Messages that are no request: a number as name, only an id, an unknown tag, nothing, and one too large.
    ASSERT_TRUE(rig.host.sendMessage(hexMessage("0c000000 02000000 0000000000004540 01000000")));
    ASSERT_TRUE(rig.host.sendMessage(hexMessage("0d000000")));
    ASSERT_TRUE(rig.host.sendMessage(hexMessage("0e000000 09000000 01000000")));
    ASSERT_TRUE(rig.host.sendMessage({}));
    ASSERT_TRUE(rig.host.sendMessage(std::vector<std::byte>(PipeLink::kMaxMessage + 1)));
    ASSERT_TRUE(rig.host.send(15, "listDevices"));
    expectedCalls.push_back("listDevices 15 nil held");
    ASSERT_TRUE(rig.host.send(16, "shutdown"));
    expectedCalls.push_back("shutdown 0 - held"); // the core shuts down (closing the camera's session) before the reply

    ASSERT_TRUE(rig.journal.waitFor("post WM_CLOSE"));
    ASSERT_TRUE(rig.host.waitForEnd());
    EXPECT_EQ(rig.host.fault(), "");
    std::vector<std::string> calls = rig.journal.get();
    std::erase(calls, "post WM_CLOSE");
    EXPECT_EQ(calls, expectedCalls);
    EXPECT_EQ(namesAndIds(rig.host.frames(4)),
              (std::vector<std::string>{"ok 1", "ok 6", "ok 15", "shutdownComplete 16"}));
    const auto frames = rig.host.frames(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames.back().data->tag(), DoDozORTag::Nil);
    EXPECT_TRUE(mutexFreed(rig.serviceMutex)) << "every request let the mutex go";
}

TEST(PipeLinkThreadsTest, AMutexAbandonedByAnEndedThreadIsTheNextRequestsAndThenFree) {
    LinkRig rig;
    std::thread([&] { WaitForSingleObject(rig.serviceMutex, INFINITE); }).join();
    rig.start();
    rig.host.open();
    ASSERT_TRUE(rig.host.send(1, "connectDevice"));
    ASSERT_TRUE(rig.host.send(2, "doCapture"));
    // Its reply comes once the requests before it have run, but maybe before it has let the mutex go.
    ASSERT_TRUE(rig.host.send(3, "listDevices"));
    ASSERT_EQ(rig.host.frames(1).size(), 1u);
    EXPECT_EQ(rig.journal.get(),
              (std::vector<std::string>{"connectDevice 1 nil held", "doCapture 2 nil held", "listDevices 3 nil held"}));
    EXPECT_TRUE(mutexFreed(rig.serviceMutex)) << "released after each request";
}

// The log names the bound that refused a request: the byte bound here, with far fewer requests than the count bound.
TEST(PipeLinkThreadsTest, ARequestPastTheByteBoundIsDroppedNamingThatBound) {
    kavro_test::AppLogCapture log;
    LinkRig rig;
    // Held by this thread: the first request waits for it, and those after it stay queued.
    ASSERT_EQ(WaitForSingleObject(rig.serviceMutex, 0), WAIT_OBJECT_0);
    rig.start();
    rig.host.open();
    const std::vector<unsigned char> bulk(2'000'000, 0x5A);
    DoDozORTable large;
    large.Set("data", std::make_unique<DoDozORData>(bulk.data(), static_cast<int>(bulk.size())));
    // Queued like any request, but never passed to the core, whose note of 2 MB would be slow to write.
    for (std::int32_t id = 1; id <= 9; ++id) ASSERT_TRUE(rig.host.send(id, "getDeviceInfo", &large));
    const auto refusal = [&] {
        for (const auto& line : log.lines()) {
            if (line.starts_with("warning: PipeLink:")) return line;
        }
        return std::string();
    };
    EXPECT_TRUE(kavro_test::waitUntil([&] { return !refusal().empty(); }));
    const std::string line = refusal();
    EXPECT_NE(line.find("bytes of requests wait for the camera, at most 16777216 may; request 9 getDeviceInfo"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("1024"), std::string::npos) << line;
    ReleaseMutex(rig.serviceMutex);
    ASSERT_TRUE(rig.host.send(10, "listDevices"));
    EXPECT_TRUE(rig.journal.waitFor("listDevices 10 nil held")) << "the link goes on after the refusal";
}

TEST(PipeLinkThreadsTest, MessagesSentBeforeTheHostOpensThePipesArriveAfterInEachSendersOrder) {
    LinkRig rig;
    rig.start();
    constexpr int kThreads = 4;
    constexpr int kMessages = 50;
    kavro_test::runTogether(kThreads, [](int thread) {
        for (int i = 0; i < kMessages; ++i) {
            DoDozORTable table;
            table.Set("i", std::make_unique<DoDozORNumber>(i));
            SendMessageToClient(thread * 1000 + i, "cameraSettingsChanged", &table);
        }
    });
    // Opened in the other order this time; the link takes either.
    WinHost host(rig.folder.path, true);
    host.open();
    const auto frames = host.frames(kThreads * kMessages);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kMessages)) << host.fault();
    std::vector<int> next(kThreads, 0);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.name, "cameraSettingsChanged");
        EXPECT_EQ(frame.id % 1000, next[static_cast<std::size_t>(frame.id / 1000)]++);
    }
    host.closeInput();
    EXPECT_TRUE(rig.journal.waitFor("post WM_CLOSE"));
}

TEST(PipeLinkThreadsTest, AFrameOfTheLargestSizeIsWrittenAndOneByteMoreIsLost) {
    LinkRig rig;
    rig.start();
    rig.host.open();
    // A table whose frame is exactly the limit: the data's size makes up the difference.
    const auto tableOfFrameSize = [](std::size_t frameSize) {
        auto table = std::make_unique<DoDozORTable>();
        std::vector<std::byte> probe;
        table->Set("data", std::make_unique<DoDozORData>(nullptr, 0));
        HostMessage::write(probe, 0, DoDozORString("objectWasAdded"), table.get());
        const std::vector<unsigned char> bytes(frameSize - probe.size(), 0xA5);
        table->Set("data", std::make_unique<DoDozORData>(bytes.data(), static_cast<int>(bytes.size())));
        return table;
    };
    const auto largest = tableOfFrameSize(PipeLink::kMaxMessage);
    const auto tooLarge = tableOfFrameSize(PipeLink::kMaxMessage + 1);
    std::thread([&] {
        SendMessageToClient(1, "objectWasAdded", largest.get());
        SendMessageToClient(2, "objectWasAdded", tooLarge.get());
        SendMessageToClient(3, "fileDownloadComplete", nullptr);
    }).join();
    const auto frames = rig.host.frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 1);
    EXPECT_EQ(frames[0].size, 2'097'152u);
    EXPECT_EQ(frames[1].id, 3) << "the frame one byte over is not written; the next one is";
}

TEST(PipeLinkThreadsTest, APipeThatCannotBeCreatedEndsTheProcessWithExitCodeOne) {
    LinkRig rig;
    const HANDLE held = CreateNamedPipeW(PipeLink::kOutputPipeName, PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    rig.start();
    EXPECT_TRUE(rig.journal.waitFor("exit 1"));
    rig.link.reset(); // the pipe thread has ended by itself
    EXPECT_EQ(rig.journal.count("post WM_CLOSE"), 0u);
    CloseHandle(held);
    // Its input pipe was let go with it: the name can be held again.
    const HANDLE input = CreateNamedPipeW(PipeLink::kInputPipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
    EXPECT_NE(input, INVALID_HANDLE_VALUE);
    CloseHandle(input);
}

} // namespace
