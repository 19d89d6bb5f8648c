// Chunked downloads of thousands of chunks: the chunk requests are made as the download goes, and the file still
// ends byte-exact, with monotone progress, one answer and a resumable ".part" after a cancel.

#include "DownloadRig.h"

#include "simcam/Codes.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::FileFormat;
using libkavro::ResultCode;

simcam::ObjectEntry chunkedJpg(uint32_t objectId, uint64_t size) {
    return cameraFile(vendorHandle(objectId, 2), "C" + std::to_string(objectId) + ".JPG", ShotDate, size);
}

// The chunk requests a load had made and not yet finished, at most, as its log lines tell: each is made with its
// "Queuing chunk" line and finished with its "wrote bytes" line, both on the queue's worker.
size_t mostChunksOutstanding(const std::vector<std::string>& messages) {
    size_t made = 0;
    size_t written = 0;
    size_t most = 0;
    for (const auto& message : messages) {
        if (message.starts_with("Queuing chunk ")) ++made;
        if (message.starts_with("loadMediaObjectPart: ") && message.find(" - wrote bytes ") != std::string::npos)
            ++written;
        most = std::max(most, made - std::min(made, written));
    }
    return most;
}

TEST(ChunkedDownload, ChunkRequestsAreMadeAsTheDownloadGoes) {
    constexpr uint64_t Size = 1'000;
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        rig.add(chunkedJpg(1, Size));
        ASSERT_TRUE(rig.connect());
        ScopedLogCapture log;
        const auto result = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 1).waiter->wait();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->code, ResultCode::SUCCESS);
        const auto messages = log.takeMessages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("Queuing chunk "); }),
                  static_cast<ptrdiff_t>(Size));
        // The one in flight and a few made ahead, whatever the number of chunks.
        EXPECT_LE(mostChunksOutstanding(messages), libkavro::ChunksMadeAhead + 1);
        EXPECT_EQ(rig.partialReads().size(), Size);
    }
}

// Whether each load's percentages, in the order they came, only grow: a load starts at 0 %. A load's last ones may
// be missing: those still queued when it answered are dropped.
bool eachLoadMonotone(const std::vector<int32_t>& seen) {
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i] < seen[i - 1] && seen[i] != 0) return false;
    return true;
}

std::string md5OfFirst(const std::string& path, uint64_t size) {
    return commandOutputLine("head -c " + std::to_string(size) + " " + shellQuoted(path) + " | md5sum").substr(0, 32);
}

// A cancel half way keeps the verified prefix and makes no further chunk; the next load asks for the rest only and
// ends with the object's bytes, as md5sum reads them.
TEST(ChunkedDownload, ManyChunksEndByteExactAfterACancelHalfWay) {
    struct Case {
        uint64_t size;
        int64_t chunk;
    };
    const std::vector<Case> cases{{4'000, 1}, {2'000'000, 1'000}};
    for (const Road road : {Road::NETWORK, Road::USB}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(roadName(road)) + " " + std::to_string(c.size) + "/" + std::to_string(c.chunk));
            const auto chunk = static_cast<uint64_t>(c.chunk);
            const unsigned count = static_cast<unsigned>(c.size / chunk);
            DownloadRig rig(road);
            const auto entry = chunkedJpg(1, c.size);
            rig.add(entry);
            ASSERT_TRUE(rig.connect());
            const std::string id = idOf(1);
            const std::string path = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
            TempDir scratch;
            const auto original = (scratch.path() / "original").string();
            writeFileBytes(original, objectBytes(entry));

            simcam::Fault hold;
            hold.gate = std::make_shared<simcam::Gate>();
            hold.passFirst = count / 2;
            rig.camera().injectFault(simcam::op::GetPartialObject, hold);
            const auto cancelled = rig.load(id, FileFormat::FULL_SIZE_JPG, c.chunk);
            ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
            std::thread([&] { cancelled.task->cancel(); }).join();
            hold.gate->open();
            EXPECT_EQ(cancelled.waiter->wait()->code, ResultCode::OPERATION_FAILED);
            rig.drainQueue();
            EXPECT_EQ(cancelled.waiter->count(), 1u);
            const uint64_t kept = (count / 2 + 1) * chunk; // the held chunk was answered whole
            EXPECT_EQ(rig.partialReads().size(), count / 2 + 1);
            EXPECT_EQ(std::filesystem::file_size(path + ".part"), kept);
            EXPECT_EQ(md5OfFirst(path + ".part", kept), md5OfFirst(original, kept));
            rig.camera().clearLog();

            const auto resumed = rig.load(id, FileFormat::FULL_SIZE_JPG, c.chunk);
            const auto result = resumed.waiter->wait();
            ASSERT_EQ(result->code, ResultCode::SUCCESS);
            const auto reads = rig.partialReads();
            ASSERT_EQ(reads.size(), count - count / 2 - 1);
            EXPECT_EQ(reads.front().first, kept);
            EXPECT_EQ(md5OfFirst(path, c.size), md5OfFirst(original, c.size));
            ASSERT_TRUE(rig.drainListener());
            EXPECT_TRUE(eachLoadMonotone(rig.events->of(id))) << ::testing::PrintToString(rig.events->of(id));
            rig.drainQueue();
            EXPECT_EQ(resumed.waiter->count(), 1u);
        }
    }
}

// A chunk the camera never answers ends the download as the time-out it is, with the bound that ended it: the
// application can tell a stalled camera from a refusal and knows what to give longer.
TEST(ChunkedDownload, AStalledChunkAnswersTheTimeOutNamingItsBound) {
    struct Case {
        Road road;
        std::string message;
    };
    const Case cases[] = {
        {Road::NETWORK, "the camera sent nothing for 300 ms"},
        {Road::USB, "the camera sent no answer within the USB transport's wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(roadName(c.road));
        DownloadRig rig(c.road);
        rig.dependencies().timing.receiveTimeout = std::chrono::milliseconds(300);
        rig.add(chunkedJpg(1, 4'000));
        ASSERT_TRUE(rig.connect());
        simcam::Fault stall;
        stall.noAnswer = true;
        stall.passFirst = 1;
        rig.camera().injectFault(simcam::op::GetPartialObject, stall);
        const auto result = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 1'000).waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, ResultCode::TIME_OUT);
        EXPECT_EQ(result->message.value_or(""), c.message);
    }
}

} // namespace
} // namespace kavro_test
