// Downloads of catalogued files over both roads: the chunk plan and its resume after every kind of broken chunk,
// loads that meet, cache hits, thumbnails, and the finished files as outside tools read them.

#include "DownloadRig.h"

#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/FileSizeLimit.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

namespace fs = std::filesystem;
using libkavro::FileFormat;
using libkavro::LoadedFrom;
using libkavro::ResultCode;

// Same arguments, same object: the tests call this again later and pass the result to objectBytes
// to get the bytes they expect. The name uses the decimal id, so id 1 is "D1.JPG", a name the log
// check below relies on.
simcam::ObjectEntry jpgObject(uint32_t objectId, uint64_t size) {
    return cameraFile(vendorHandle(objectId, 2), "D" + std::to_string(objectId) + ".JPG", ShotDate, size);
}

// The offset and length of each read a load should make from `from` to the end. plan(2'500'000,
// 10'000'000, 1'000'000) gives eight reads, the last at 9'500'000 for 500'000 bytes. Starting at
// or past the size gives none. The chunk must not be zero, or the loop would not end.
std::vector<std::pair<uint32_t, uint32_t>> plan(uint64_t from, uint64_t size, uint64_t chunk) {
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    for (uint64_t offset = from; offset < size; offset += chunk)
        reads.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(std::min(chunk, size - offset)));
    return reads;
}

// The first `size` bytes of a finished file: the load writes the unique image id after the camera's bytes.
std::vector<uint8_t> cameraPart(const std::string& path, size_t size) {
    auto bytes = readFileBytes(path);
    // A non-fatal check, so the min below still matters: without it a short file would be padded
    // with zeros up to the size.
    EXPECT_GE(bytes.size(), size);
    bytes.resize(std::min(bytes.size(), size));
    return bytes;
}

// A ".part" that was never created holds no bytes.
std::vector<uint8_t> partBytes(const std::string& path) {
    return fs::exists(path) ? readFileBytes(path) : std::vector<uint8_t>{};
}

std::string md5Of(const std::string& path, uint64_t size) {
    // Hashes the first `size` bytes alone, because a finished file carries more after them. The
    // first 32 characters of md5sum's line are the digest; the rest names the input.
    return commandOutputLine("head -c " + std::to_string(size) + " " + shellQuoted(path) + " | md5sum").substr(0, 32);
}

// One connection loads five objects with different partial files beside them. The exact list of
// reads shows where a load started and how it cut the rest into chunks.
TEST(MediaDownload, ChunksFollowThePartialFileAndItsSize) {
    struct Case {
        const char* name;
        uint64_t size;
        int64_t partSize; // -1: no ".part"
        int64_t chunk;
        ResultCode code;
    };
    // With a size of 5'000'001 and chunks of 100'000 there are 50 full reads and one of a single
    // byte. A ".part" of the full 30'000 bytes needs no read and still succeeds. One byte more
    // than the object cannot be a prefix of it, so that load fails without a read.
    const std::vector<Case> cases{
        {"resumes after 2.5 MB", 10'000'000, 2'500'000, 1'000'000, ResultCode::SUCCESS},
        {"fresh, last chunk one byte", 5'000'001, -1, 100'000, ResultCode::SUCCESS},
        {"chunk of one byte", 5, -1, 1, ResultCode::SUCCESS},
        {"already complete", 30'000, 30'000, 7'000, ResultCode::SUCCESS},
        {"larger than the file", 30'000, 30'001, 7'000, ResultCode::WRITE_ERROR},
    };
    DownloadRig rig(Road::USB);
    for (uint32_t i = 0; i < cases.size(); ++i) rig.add(jpgObject(i + 1, cases[i].size));
    ASSERT_TRUE(rig.connect());
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has its own object, so no case finds the file of an earlier one in the cache.
        const std::string id = idOf(i + 1);
        const std::string path = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
        ASSERT_FALSE(path.empty());
        const auto bytes = objectBytes(jpgObject(i + 1, c.size));
        if (c.partSize >= 0) {
            auto part = bytes;
            // Cuts the object's bytes to the partial size. For the oversized case it adds one
            // filler byte instead.
            part.resize(static_cast<size_t>(c.partSize), 0x5A);
            writeFileBytes(path + ".part", part);
        }
        const auto load = rig.load(id, FileFormat::FULL_SIZE_JPG, c.chunk);
        const auto result = load.waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        // Where the reads should begin. For the complete and the oversized ".part" this is at or
        // past the size, so the expected plan is empty.
        const uint64_t from = c.partSize < 0 ? 0 : static_cast<uint64_t>(c.partSize);
        EXPECT_EQ(rig.partialReads(), plan(from, c.size, static_cast<uint64_t>(c.chunk)));
        if (c.code == ResultCode::SUCCESS) {
            EXPECT_EQ(cameraPart(path, bytes.size()), bytes);
            EXPECT_EQ(loaded(result)->chunkSize, c.chunk);
            // CAMERA even where the ".part" was already complete and nothing was read: finishing a
            // partial file does not count as a cache hit.
            EXPECT_EQ(loaded(result)->loadedFrom, LoadedFrom::CAMERA);
        } else {
            // The broken ".part" is gone: the next load starts afresh and ends with the object's bytes.
            EXPECT_FALSE(fs::exists(path + ".part"));
            // Drops the failed load's traffic, so the plan below must match the second load alone,
            // from offset 0.
            rig.camera().clearLog();
            EXPECT_EQ(rig.load(id, FileFormat::FULL_SIZE_JPG, c.chunk).waiter->wait()->code, ResultCode::SUCCESS);
            EXPECT_EQ(rig.partialReads(), plan(0, c.size, static_cast<uint64_t>(c.chunk)));
            EXPECT_EQ(cameraPart(path, bytes.size()), bytes);
        }
        rig.camera().clearLog();
    }
}

// Calls completeDownload directly, because a normal load would first fetch the one byte that is
// absent. The final size check has to refuse the file, delete it and log both sizes.
TEST(MediaDownload, APartialFileOneByteShortIsBrokenAndDeleted) {
    DownloadRig rig(Road::NETWORK);
    rig.add(jpgObject(1, 1000));
    ASSERT_TRUE(rig.connect());
    const auto object = rig.media()->getObjectInfo(idOf(1));
    // Copies the file's record, whose size of 1000 is what the partial file is measured against.
    const libkavro::FileInfo file = *libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG);
    TempDir scratch;
    const std::string part = (scratch.path() / "x.part").string();
    writeFileBytes(part, std::vector<uint8_t>(999, 1));
    // Starts capturing before the check runs, as the message is the proof that the size was the
    // reason.
    ScopedLogCapture log;
    std::string error;
    const auto opened = libkavro::DownloadFile::openToResume({}, part, error);
    ASSERT_TRUE(opened) << error;
    // The file is closed before the check, so completeDownload gets a file that is no longer open
    // together with the size found on opening.
    ASSERT_TRUE(opened->close());
    const auto result =
        rig.media()->completeDownload(*opened, (scratch.path() / "x").string(), file, opened->openedSize());
    EXPECT_EQ(result.code, ResultCode::WRITE_ERROR);
    EXPECT_FALSE(fs::exists(part));
    // The broken bytes must not end up under the final name either.
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
    const auto messages = log.takeMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Downloaded image file D1.JPG is broken. Expected file size: 1000 Received: 999"),
              messages.end());
}

// The network default is 8'000'000, with other values for some models. On USB it is 100'000
// whatever the model, until a firmware turns on large chunks: the HESMO7 gets 100'000'000 with
// 1.8.0 but not with 1.00.
TEST(MediaDownload, ChunkSizeFollowsLinkModelAndFirmware) {
    struct Case {
        Road road;
        std::string model;
        std::string firmware;
        uint64_t chunk;
    };
    const std::vector<Case> cases{
        {Road::NETWORK, "KAVRO ORVAN5", "1.00", 5'000'000},
        {Road::NETWORK, PlainModel, "1.00", 8'000'000},
        {Road::NETWORK, "KAVRO HESMO7", "1.00", 32'000'000},
        {Road::USB, PlainModel, "1.00", 100'000},
        {Road::USB, "KAVRO HESMO7", "1.00", 100'000},
        {Road::USB, "KAVRO HESMO7", "1.8.0", 100'000'000}, // flag 12 from this firmware on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(roadName(c.road) + (" " + c.model + " " + c.firmware));
        DownloadRig rig(c.road, c.model);
        rig.firmware = c.firmware;
        // On USB the simulated device reports model and firmware itself, so it has to be told as
        // well.
        if (c.road == Road::USB) rig.usb.setModel(c.model, c.firmware);
        ASSERT_TRUE(rig.connect());
        EXPECT_EQ(rig.media()->determinePartialChunkSize(), c.chunk);
    }
    // A load without a chunk size uses the connection's.
    DownloadRig rig(Road::USB);
    rig.add(jpgObject(1, 250'000));
    ASSERT_TRUE(rig.connect());
    const auto result = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG).waiter->wait();
    EXPECT_EQ(loaded(result)->chunkSize, 100'000);
    // 250'000 bytes in chunks of 100'000 are three reads, the last of 50'000.
    EXPECT_EQ(rig.partialReads(), plan(0, 250'000, 100'000));
}

// Two kinds of refusal: a chunk size that makes no sense is answered within the call, and a file
// too large for the request's 32-bit fields is refused before a read is sent.
TEST(MediaDownload, RefusalsAnswerAtOnceWithoutTraffic) {
    DownloadRig rig(Road::NETWORK);
    rig.add(jpgObject(1, 100));
    // A video of 4 GiB that the camera's flags would let through (flag 7): its offsets do not fit the request.
    auto video = cameraFile(vendorHandle(2, 9), "V2.MP4", ShotDate, uint64_t{1} << 32);
    rig.add(video);
    ASSERT_TRUE(rig.connect());
    const std::string videoId = libkavro::getObjectIdFromHandleAsString(vendorHandle(2, 9));
    {
        const auto object = rig.media()->getObjectInfo(videoId);
        ASSERT_TRUE(object);
        // Marks the video as downloadable in the catalogue's own record, so the refusal below is
        // due to the size and not to this setting.
        libkavro::getFileInfo(*object, FileFormat::VIDEO)->downloadSupported = libkavro::DownloadSupported::YES;
    }
    // Zero could never advance through the file and -1 has no meaning as a length. Both must be
    // caught before a task exists.
    for (const int64_t chunk : {int64_t{0}, int64_t{-1}}) {
        const auto load = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, chunk);
        EXPECT_EQ(load.answeredAtOnce, 1u);
        EXPECT_FALSE(load.task);
        EXPECT_EQ(load.waiter->wait()->code, ResultCode::INVALID_PARAMETER);
    }
    EXPECT_EQ(rig.commandCount(0), 0u);
    const auto tooLarge = rig.load(videoId, FileFormat::VIDEO);
    EXPECT_EQ(tooLarge.waiter->wait()->code, ResultCode::DOWNLOAD_NOT_SUPPORTED);
    // Lets queued work finish first, so that a read sent late would still be counted.
    rig.drainQueue();
    EXPECT_EQ(rig.commandCount(simcam::op::GetPartialObject), 0u);
    EXPECT_EQ(tooLarge.waiter->count(), 1u);
}

// A chunk that breaks leaves the ".part" with exactly the bytes before it; the next load asks only for the rest. The
// load answers the code of what broke: a refusal, or bytes that did not come.
TEST(MediaDownload, EveryBrokenChunkIsCutOffAndResumedByteExact) {
    // 9'500 bytes in chunks of 1'000 are ten reads, numbered 0 to 9, the last one of 500 bytes.
    constexpr uint64_t Size = 9'500;
    constexpr int64_t Chunk = 1'000;
    struct Kind {
        const char* name;
        simcam::Fault fault;
        // The two roads notice some failures differently, so each has its own expected code. A cut
        // transfer is a READ_ERROR on the network and an OPERATION_FAILED over USB.
        ResultCode network = ResultCode::OPERATION_FAILED;
        ResultCode usb = ResultCode::OPERATION_FAILED;
    };
    std::vector<Kind> kinds{{"refused", simcam::Fault::respond(simcam::rc::GeneralError)}};
    kinds.push_back({"short dataset", {}, ResultCode::READ_ERROR, ResultCode::READ_ERROR});
    // 300 is less than the 500 bytes of the last chunk, so the answer is short there too, not just
    // for full chunks.
    kinds.back().fault.truncateDataTo = 300;
    kinds.push_back({"cut transfer", {}, ResultCode::READ_ERROR, ResultCode::OPERATION_FAILED});
    kinds.back().fault.cutDataAfter = 300;
    kinds.push_back({"refused after data", {}});
    // Here the whole chunk arrives and the camera then reports an error. Its bytes must be dropped
    // all the same, because the response decides whether a chunk counts.
    kinds.back().fault.responseAfterData = simcam::rc::GeneralError;
    const std::vector<unsigned> chunks{0, 4, 9}; // first, middle, last (of 500 bytes)
    for (const Road road : {Road::NETWORK, Road::USB}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(roadName(road)) + ", " + kind.name);
            DownloadRig rig(road);
            for (uint32_t i = 0; i < chunks.size(); ++i) rig.add(jpgObject(i + 1, Size));
            ASSERT_TRUE(rig.connect());
            // A new object for each broken chunk, so that each load starts without a ".part" or a
            // finished file.
            for (uint32_t i = 0; i < chunks.size(); ++i) {
                SCOPED_TRACE(chunks[i]);
                const std::string id = idOf(i + 1);
                const std::string path = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
                const auto bytes = objectBytes(jpgObject(i + 1, Size));
                // A copy, because the number of reads to let through differs per chunk while the
                // kind is shared.
                auto fault = kind.fault;
                fault.passFirst = chunks[i];
                rig.camera().injectFault(simcam::op::GetPartialObject, fault);
                const auto broken = rig.load(id, FileFormat::FULL_SIZE_JPG, Chunk);
                ASSERT_EQ(broken.waiter->wait()->code, road == Road::NETWORK ? kind.network : kind.usb);
                // Bytes of the chunks that arrived whole: 0, 4'000 or 9'000. The 300 bytes some
                // faults deliver from the broken chunk must not be in the ".part".
                const uint64_t verified = chunks[i] * Chunk;
                EXPECT_EQ(partBytes(path + ".part"),
                          std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(verified)));
                EXPECT_FALSE(fs::exists(path));
                rig.camera().clearLog();

                const auto resumed = rig.load(id, FileFormat::FULL_SIZE_JPG, Chunk);
                const auto result = resumed.waiter->wait();
                ASSERT_EQ(result->code, ResultCode::SUCCESS);
                // After a break in chunk 9 this is a single read of 500 bytes at 9'000; after a
                // break in chunk 0 it is the full plan of ten.
                EXPECT_EQ(rig.partialReads(), plan(verified, Size, Chunk));
                EXPECT_TRUE(loaded(result)->downloadSpeed);
                EXPECT_EQ(cameraPart(path, bytes.size()), bytes);
                EXPECT_FALSE(fs::exists(path + ".part"));
                rig.drainQueue();
                // Counted after the resume and a drained queue, so a second, late answer to the
                // broken load would show.
                EXPECT_EQ(broken.waiter->count(), 1u);
                EXPECT_EQ(resumed.waiter->count(), 1u);
                rig.camera().clearLog();
            }
        }
    }
}

// A store on a disk whose free bytes the test sets: its checks ask that, not the machine's disk.
class SetDisk : public libkavro::FileServiceImpl {
public:
    using FileServiceImpl::FileServiceImpl;
    // Replaces the question to the machine's disk and keeps the inherited rule about the reserve,
    // which is what the test is about.
    bool checkFreeDiskSpace(uint64_t size) override { return leavesDiskReserve(size, available); }
    // Atomic because the test sets it while loads may read it on other threads. The largest value
    // lets the checks pass until a test lowers it.
    std::atomic<uint64_t> available{UINT64_MAX};
};

// A disk that fills mid-download answers a lack of room that names the file and the system's answer; once the user
// frees room, the resume needs room only for what it still has to write, and ends with the camera's bytes.
TEST(MediaDownload, ADiskFullMidDownloadSaysSoAndTheResumeNeedsRoomOnlyForTheRest) {
    // 3'000'000 bytes in chunks of 250'000 are twelve reads, enough for the write to fail partway
    // with several chunks kept.
    constexpr uint64_t Size = 3'000'000;
    constexpr int64_t Chunk = 250'000;
    constexpr uint64_t Reserve = libkavro::FileServiceImpl::diskReserve;
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        // The store must work in the same folder the rig uses for its road, and it is put in place
        // before connect().
        const auto disk = std::make_shared<SetDisk>(
            road == Road::NETWORK ? rig.catalogue.net.storage.path() : rig.usb.storage.path(), std::nullopt);
        rig.dependencies().fileService = disk;
        rig.add(jpgObject(1, Size));
        ASSERT_TRUE(rig.connect());
        const std::string id = idOf(1);
        const std::string path = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
        const auto bytes = objectBytes(jpgObject(1, Size));

        // The free-space check passes with room to spare, so the failure has to come from the
        // write itself.
        disk->available = Reserve + Size + 1'000'000;
        std::optional<libkavro::Result> full;
        {
            // Caps how large a file may grow, so a write past the limit fails with EFBIG. At most
            // five whole chunks, 1'250'000 bytes, fit below it. The block ends the limit before
            // the resume, which has to write past that point.
            const FileSizeLimit limit(1'300'000); // the disk fills after 1.3 MB
            full = rig.load(id, FileFormat::FULL_SIZE_JPG, Chunk).waiter->wait();
        }
        ASSERT_TRUE(full);
        EXPECT_EQ(full->code, ResultCode::INSUFFICIENT_CACHE_STORAGE);
        EXPECT_EQ(full->message, "could not write " + path + ".part: " + std::strerror(EFBIG));
        const auto part = partBytes(path + ".part");
        // Two chunks are needed for the next step to prove something. With 500'000 bytes kept, the
        // room given below is 2'750'000 above the reserve, less than the whole file. With one
        // chunk it would be 3'000'000 and a check for the full size would pass too.
        ASSERT_GE(part.size(), 2 * static_cast<size_t>(Chunk));
        EXPECT_EQ(part, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(part.size())));
        rig.camera().clearLog();

        // Room for the rest and the reserve, not for the whole file again.
        disk->available = Reserve + (Size - part.size()) + Chunk;
        const auto resumed = rig.load(id, FileFormat::FULL_SIZE_JPG, Chunk).waiter->wait();
        ASSERT_TRUE(resumed);
        ASSERT_EQ(resumed->code, ResultCode::SUCCESS);
        // The plan starts from the length actually found, so the test does not depend on how many
        // chunks were written before the limit.
        EXPECT_EQ(rig.partialReads(), plan(part.size(), Size, Chunk));
        EXPECT_EQ(cameraPart(path, bytes.size()), bytes);
    }
}

// Whatever happens to a ".part" while a chunk is at the camera, no load answers SUCCESS with bytes other than the
// camera's: a load whose ".part" was changed fails and leaves nothing to resume from, and the store leaves alone a
// ".part" a load holds.
TEST(MediaDownload, APartChangedWhileAChunkIsAtTheCameraNeverEndsInOtherBytes) {
    // Static, so that the lambdas below can use these constants without capturing them.
    static constexpr uint64_t Size = 10'000;
    static constexpr int64_t Chunk = 1'000;
    // Three chunks pass and the fourth is held, so the ".part" has 3'000 bytes when the change is
    // made.
    static constexpr unsigned HeldChunk = 3;
    // In the first outcome the first load answers OPERATION_FAILED and the next one reads from
    // offset 0, trusting nothing that was left. In the second, the store kept its hands off the
    // file and the first load finishes normally.
    enum class Outcome {
        FAILS_AND_STARTS_OVER,
        SUCCEEDS
    };
    struct Change {
        const char* name;
        bool temp; // a video, downloaded into the store's temporary folder
        // Runs on the test's thread while the camera holds the fourth chunk, so the load cannot
        // write during the change.
        std::function<void(DownloadRig&, const std::string& part)> apply;
        Outcome outcome;
        bool refused = false; // the camera then refuses the held chunk
    };
    const std::vector<Change> changes{
        {"deleted", false, [](DownloadRig&, const std::string& part) { fs::remove(part); },
         Outcome::FAILS_AND_STARTS_OVER},
        {"cut", false, [](DownloadRig&, const std::string& part) { fs::resize_file(part, 1'500); },
         Outcome::FAILS_AND_STARTS_OVER},
        {"cut, the held chunk refused", false,
         [](DownloadRig&, const std::string& part) { fs::resize_file(part, 1'500); }, Outcome::FAILS_AND_STARTS_OVER,
         true},
        {"grown", false,
         [](DownloadRig&, const std::string& part) {
             // The stream is a temporary and closes at the end of the statement, so the 500 extra
             // bytes are in the file before the chunk is released.
             std::ofstream(part, std::ios::binary | std::ios::app) << std::string(500, 'x');
         },
         Outcome::FAILS_AND_STARTS_OVER},
        {"replaced", false,
         [](DownloadRig&, const std::string& part) {
             // The other file has the same 3'000 bytes in length, so a size check alone would not
             // notice it. Renaming puts a different file under the name while the load still holds
             // the old one open.
             writeFileBytes(part + ".other", std::vector<uint8_t>(HeldChunk * Chunk, 0x5A));
             fs::rename(part + ".other", part);
         },
         Outcome::FAILS_AND_STARTS_OVER},
        {"purged by the store", true,
         [](DownloadRig& rig, const std::string&) { rig.dependencies().fileService->purge(); }, Outcome::SUCCEEDS},
        {"evicted by another load", false,
         [](DownloadRig& rig, const std::string& part) {
             // Listed as the store's start-up scan lists a ".part" it finds; the other load needs all the room.
             const auto store = rig.dependencies().fileService;
             store->addFile(part, libkavro::FileServiceImpl::DownloadType::CACHE);
             // The limit equals one file of 10'000 bytes, so the second object fits only if the
             // store throws out what else it lists. The listed ".part" belongs to a running load
             // and must be spared.
             store->setMaxCacheSize(Size);
             rig.load(idOf(2), FileFormat::FULL_SIZE_JPG, Chunk);
         },
         Outcome::SUCCEEDS},
    };
    for (const Road road : {Road::NETWORK, Road::USB}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(roadName(road)) + ", " + change.name);
            DownloadRig rig(road);
            const auto entry =
                change.temp ? cameraFile(vendorHandle(1, 9), "V1.MP4", ShotDate, Size) : jpgObject(1, Size);
            rig.add(entry);
            // Needed by the eviction case alone, but added for each so that the cases have the
            // same camera.
            rig.add(jpgObject(2, Size));
            ASSERT_TRUE(rig.connect());
            const std::string id = libkavro::getObjectIdFromHandleAsString(entry.handle);
            const FileFormat format = change.temp ? FileFormat::VIDEO : FileFormat::FULL_SIZE_JPG;
            const std::string path = rig.downloadPath(id, format);
            const auto bytes = objectBytes(entry);
            // Every answer of SUCCESS names a file that begins with the camera's bytes.
            const auto judge = [&](const DownloadRig::Load& load) {
                // Checks the bytes for a success and returns the code, so the caller can judge the
                // outcome. Without a result the expectation fails, and the code returned is just a
                // value to go on with.
                const auto result = load.waiter->wait();
                EXPECT_TRUE(result);
                if (result && result->code == ResultCode::SUCCESS) {
                    EXPECT_EQ(cameraPart(loaded(result)->path, bytes.size()), bytes);
                }
                return result ? result->code : ResultCode::OPERATION_FAILED;
            };

            simcam::Fault hold;
            if (change.refused) hold = simcam::Fault::respond(simcam::rc::GeneralError);
            // The gate is shared between the test and the fault, so opening it here releases the
            // request at the camera.
            hold.gate = std::make_shared<simcam::Gate>();
            hold.passFirst = HeldChunk;
            rig.camera().injectFault(simcam::op::GetPartialObject, hold);
            const auto first = rig.load(id, format, Chunk);
            // The change must not come earlier: until the fourth request has reached the camera,
            // the load could still be writing one of the first three chunks.
            ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
            change.apply(rig, path + ".part");
            hold.gate->open();
            const ResultCode firstCode = judge(first);
            rig.drainQueue();
            // Cleared after the first load is fully done, so the plan further down covers the
            // second load alone.
            rig.camera().clearLog();
            const auto second = rig.load(id, format, Chunk);
            EXPECT_EQ(judge(second), ResultCode::SUCCESS);
            if (change.outcome == Outcome::SUCCEEDS) {
                EXPECT_EQ(firstCode, ResultCode::SUCCESS);
            } else {
                EXPECT_EQ(firstCode, ResultCode::OPERATION_FAILED);
                // A full plan from 0 shows that no changed ".part" was left to resume from. After
                // a success the second load may be answered from the finished file, so its reads
                // are not compared.
                EXPECT_EQ(rig.partialReads(), plan(0, Size, Chunk));
            }
            rig.drainQueue();
            EXPECT_EQ(first.waiter->count(), 1u);
        }
    }
}

// Unplugging ends the connection as well as the chunk. What must survive is the ".part" with its
// whole chunks, which a new connection has to accept.
TEST(MediaDownload, ACameraUnpluggedMidChunkLeavesAPartTheNextConnectionResumes) {
    constexpr uint64_t Size = 9'500;
    constexpr int64_t Chunk = 1'000;
    const auto bytes = objectBytes(jpgObject(1, Size));
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        std::vector<uint8_t> part;
        {
            DownloadRig rig(road);
            rig.add(jpgObject(1, Size));
            ASSERT_TRUE(rig.connect());
            const std::string path = rig.downloadPath(idOf(1), FileFormat::FULL_SIZE_JPG);
            simcam::Fault unplug;
            unplug.unplugAfter = 300;
            // Four chunks pass and the fifth breaks off after 300 bytes, so 4'000 bytes are kept
            // and the 300 are not.
            unplug.passFirst = 4;
            rig.camera().injectFault(simcam::op::GetPartialObject, unplug);
            const auto failed = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, Chunk).waiter->wait();
            ASSERT_TRUE(failed);
            // Only success is ruled out, because the code may depend on the moment and the road on
            // which the camera vanished.
            EXPECT_NE(failed->code, ResultCode::SUCCESS);
            part = partBytes(path + ".part");
            EXPECT_EQ(part, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4 * Chunk));
        }
        // The camera plugged in again: a new connection finds the ".part" in its cache.
        DownloadRig rig(road);
        rig.add(jpgObject(1, Size));
        ASSERT_TRUE(rig.connect());
        const std::string path = rig.downloadPath(idOf(1), FileFormat::FULL_SIZE_JPG);
        // The first rig is gone by now. Its ".part" was carried over in memory and is written
        // where the new rig will look for it.
        writeFileBytes(path + ".part", part);
        const auto result = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, Chunk).waiter->wait();
        ASSERT_EQ(result->code, ResultCode::SUCCESS);
        EXPECT_EQ(rig.partialReads(), plan(4 * Chunk, Size, Chunk));
        EXPECT_EQ(cameraPart(path, bytes.size()), bytes);
    }
}

// Has md5sum judge the file, independent of the byte comparison used elsewhere. 123'457 bytes in
// chunks of 10'000 end with a read of 3'457, so an uneven last chunk is covered.
TEST(MediaDownload, TheFinishedFileHasTheObjectsChecksum) {
    DownloadRig rig(Road::NETWORK);
    const auto entry = jpgObject(1, 123'457);
    rig.add(entry);
    ASSERT_TRUE(rig.connect());
    const auto result = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 10'000).waiter->wait();
    ASSERT_EQ(result->code, ResultCode::SUCCESS);
    TempDir scratch;
    const auto original = scratch.path() / "original";
    writeFileBytes(original, objectBytes(entry));
    EXPECT_EQ(md5Of(loaded(result)->path, entry.size), md5Of(original.string(), entry.size));
}

// A cancel takes effect between chunks: the one under way is allowed to finish and is kept, and no
// further one is asked for.
TEST(MediaDownload, ACancelFromAnotherThreadKeepsTheVerifiedPrefix) {
    DownloadRig rig(Road::NETWORK);
    rig.add(jpgObject(1, 10'000));
    ASSERT_TRUE(rig.connect());
    const std::string id = idOf(1);
    const std::string path = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
    simcam::Fault hold;
    hold.gate = std::make_shared<simcam::Gate>();
    hold.passFirst = 3;
    rig.camera().injectFault(simcam::op::GetPartialObject, hold);
    const auto load = rig.load(id, FileFormat::FULL_SIZE_JPG, 1'000);
    ASSERT_TRUE(load.task);
    ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
    // Joined at once, so the cancel has returned before the gate opens. The other way round, the
    // load might go on to more chunks first.
    std::thread([&] { load.task->cancel(); }).join();
    hold.gate->open();
    EXPECT_EQ(load.waiter->wait()->code, ResultCode::OPERATION_FAILED);
    rig.drainQueue();
    EXPECT_EQ(load.waiter->count(), 1u);
    // The held chunk was answered whole, so it counts.
    const auto bytes = objectBytes(jpgObject(1, 10'000));
    // Three chunks passed and the held one makes four, so 4'000 bytes. The file is read directly
    // because it has to exist here.
    EXPECT_EQ(readFileBytes(path + ".part"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4'000));
}

// When two loads want the same file, the test leaves open whether both succeed. It requires that
// each answers once, that a success has the right bytes, and that the finished file is whole.
TEST(MediaDownload, LoadsThatMeetEachAnswerOnceWithTheirOwnProgress) {
    DownloadRig rig(Road::NETWORK);
    rig.add(jpgObject(1, 20'000));
    rig.add(jpgObject(2, 20'000));
    ASSERT_TRUE(rig.connect());
    // Two loads of one file at once.
    std::vector<DownloadRig::Load> same(2);
    // The vector already has both elements, so the two threads write to separate slots and nothing
    // is reallocated.
    runTogether(2, [&](int t) { same[t] = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 1'000); });
    const auto bytes = objectBytes(jpgObject(1, 20'000));
    for (auto& load : same) ASSERT_TRUE(load.waiter->wait());
    rig.drainQueue();
    for (auto& load : same) {
        EXPECT_EQ(load.waiter->count(), 1u);
        const auto result = load.waiter->wait();
        if (result->code == ResultCode::SUCCESS) {
            EXPECT_EQ(cameraPart(loaded(result)->path, bytes.size()), bytes);
        }
    }
    // Checked apart from the answers, so it would fail if neither load had finished the file.
    EXPECT_EQ(cameraPart(rig.downloadPath(idOf(1), FileFormat::FULL_SIZE_JPG), bytes.size()), bytes);

    // A load of another file after them reports its own 0 %: the camera holds its first chunk until it is heard
    // (the load's progress is dropped once it has answered).
    simcam::Fault hold;
    hold.gate = std::make_shared<simcam::Gate>();
    rig.camera().injectFault(simcam::op::GetPartialObject, hold);
    const auto next = rig.load(idOf(2), FileFormat::FULL_SIZE_JPG, 1'000);
    ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
    // The exact list {0} shows that the new load starts its own progress and inherits no value
    // from the loads before it.
    EXPECT_TRUE(waitUntil([&] { return rig.events->of(idOf(2)) == std::vector<int32_t>{0}; }));
    hold.gate->open();
    ASSERT_EQ(next.waiter->wait()->code, ResultCode::SUCCESS);
}

// Covers a full-size hit and a thumbnail hit. Both must answer before the call returns, even while
// the listener is busy and even if a side request fails afterwards.
TEST(MediaDownload, ACacheHitAnswersAtOnceWithoutTraffic) {
    DownloadRig rig(Road::USB);
    rig.add(jpgObject(1, 5'000));
    auto thumbed = jpgObject(2, 5'000);
    thumbed.properties.push_back(u32Property(SmallThumbSize, 700));
    rig.add(thumbed);
    ASSERT_TRUE(rig.connect());
    ASSERT_EQ(rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 1'000).waiter->wait()->code, ResultCode::SUCCESS);
    // Deliveries of the first load must be over before they are counted, or a late one would look
    // like progress of the hit.
    ASSERT_TRUE(rig.drainListener());
    const size_t reported = rig.events->of(idOf(1)).size();
    rig.camera().clearLog();
    // A hit's 100 % goes down the listener's line; the answer waits only for a delivery of it under way. With the
    // line held, none is: the hit answers before the call returns, and its 100 % is never heard after.
    {
        // Held within this block only; leaving it frees the listener, so that the drain below can
        // deliver whatever was still in line.
        const auto hold = rig.holdListener();
        ASSERT_TRUE(hold);
        const auto hit = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 1'000);
        EXPECT_EQ(hit.answeredAtOnce, 1u);
        EXPECT_FALSE(hit.task);
        EXPECT_EQ(loaded(hit.waiter->wait())->loadedFrom, LoadedFrom::CACHE);
    }
    ASSERT_TRUE(rig.drainListener());
    EXPECT_EQ(rig.events->of(idOf(1)).size(), reported);
    EXPECT_EQ(rig.commandCount(0), 0u);

    // A cached small thumbnail answers from the cache; its main file's property request, failing later, is dropped.
    ASSERT_EQ(rig.load(idOf(2), FileFormat::SMALL_THUMB).waiter->wait()->code, ResultCode::SUCCESS);
    {
        const auto object = rig.media()->getObjectInfo(idOf(2));
        // Changes the catalogue's own record. The unknown size makes the next load ask the camera
        // for the properties of the main file.
        libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG)->size = -1; // no longer known
    }
    rig.camera().injectFault(simcam::vop::GetObjectPropList, simcam::Fault::respond(simcam::rc::GeneralError));
    const auto hold = rig.holdListener();
    ASSERT_TRUE(hold);
    const auto cached = rig.load(idOf(2), FileFormat::SMALL_THUMB);
    EXPECT_EQ(cached.answeredAtOnce, 1u);
    EXPECT_EQ(loaded(cached.waiter->wait())->loadedFrom, LoadedFrom::CACHE);
    rig.drainQueue();
    // The request did go out and failed, yet the count below stays at 1: the answer from the cache
    // stands and the failure is not reported on top of it.
    EXPECT_EQ(rig.commandCount(simcam::vop::GetObjectPropList), 1u);
    EXPECT_EQ(cached.waiter->count(), 1u);
}

// Runs a photo and a video through both thumbnail formats and checks the request parameters, the
// bytes, and which result is handed to the crop client.
TEST(MediaDownload, ThumbnailsComeBySizeCodeAndSmallOnesAreCropped) {
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video" : "photo");
        DownloadRig rig(Road::NETWORK);
        const auto crops = std::make_shared<RecordingCropClient>();
        // Set before connect(). It records its calls, so the test can compare the margins without
        // judging an actual image.
        rig.dependencies().cropClient = crops;
        const uint32_t handle = video ? vendorHandle(1, 9) : vendorHandle(1, 2);
        auto entry = cameraFile(handle, video ? "C1.MP4" : "C1.JPG", ShotDate, 4'000,
                                {u32Property(SmallThumbSize, 3), u32Property(LargeThumbSize, 4)});
        // Code 0 has three bytes and code 1 has four, matching the sizes in the properties above,
        // so a mix-up of the two would show in the content.
        entry.thumbnails = {{0, {1, 2, 3}}, {1, {4, 5, 6, 7}}};
        rig.add(entry);
        ASSERT_TRUE(rig.connect());
        const std::string id = libkavro::getObjectIdFromHandleAsString(handle);
        for (const auto& [format, bytes] : std::vector<std::pair<FileFormat, std::vector<uint8_t>>>{
                 {FileFormat::SMALL_THUMB, {1, 2, 3}}, {FileFormat::LARGE_THUMB, {4, 5, 6, 7}}}) {
            const auto result = rig.load(id, format).waiter->wait();
            ASSERT_EQ(result->code, ResultCode::SUCCESS);
            // The large one carries the rating the load writes, so only its head is the camera's.
            if (format == FileFormat::SMALL_THUMB) {
                EXPECT_EQ(cameraPart(loaded(result)->path, bytes.size()), bytes);
            }
            EXPECT_FALSE(fs::exists(loaded(result)->path + ".tmp"));
        }
        std::vector<std::vector<uint32_t>> asked;
        for (const auto& container : rig.camera().received())
            if (container.type == simcam::ContainerType::COMMAND && container.code == simcam::op::GetThumb)
                asked.push_back(container.params());
        // One request per format in the order of the loads, with the size code as the second
        // parameter.
        EXPECT_EQ(asked, (std::vector<std::vector<uint32_t>>{{handle, 0}, {handle, 1}}));
        // The crop depends on the kind of object: 18 for a video, 8 for a photo, passed twice and
        // followed by zeros. The list has a single call, so the large thumbnail must not be
        // cropped.
        const int32_t margin = video ? 18 : 8;
        EXPECT_EQ(crops->calls(), (std::vector<RecordingCropClient::Call>{
                                      {rig.downloadPath(id, FileFormat::SMALL_THUMB), margin, margin, 0, 0}}));
    }
}

// The camera's answer is fine here and the disk is the problem, so the code has to be WRITE_ERROR,
// reported once.
TEST(MediaDownload, AThumbnailThatCannotBeWrittenIsAWriteError) {
    DownloadRig rig(Road::NETWORK);
    rig.add(cameraFile(vendorHandle(1, 2), "W1.JPG", ShotDate, 4'000, {u32Property(LargeThumbSize, 4)}));
    ASSERT_TRUE(rig.connect());
    const std::string path = rig.downloadPath(idOf(1), FileFormat::LARGE_THUMB);
    // A folder at the thumbnail's name: the whole file cannot take it, even by root. (One at the temporary name
    // is no hindrance: the writer takes the next free name.)
    fs::create_directories(path);
    // Occupies the first temporary name as well, which makes the writer move on to ".tmp.1". That
    // name is checked at the end.
    fs::create_directories(path + ".tmp");
    const auto load = rig.load(idOf(1), FileFormat::LARGE_THUMB);
    EXPECT_EQ(load.waiter->wait()->code, ResultCode::WRITE_ERROR);
    rig.drainQueue();
    EXPECT_EQ(load.waiter->count(), 1u);
    // The folder in the way must be left as it was, with nothing written into it.
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_FALSE(fs::exists(path + ".tmp.1")); // the writer's own file is gone again
}

// A link or a second name planted where a download writes: its bytes never reach the file behind it.
TEST(MediaDownload, ALinkAtADownloadsNameLeavesTheFileBehindItAlone) {
    // Places a link under a name the download will write to. The load has to succeed with the
    // camera's bytes while the linked file keeps its own.
    struct Case {
        const char* name;
        FileFormat format;
        const char* suffix;
        bool hardLink;
    };
    const std::vector<Case> cases{
        {"thumbnail's temporary file, a symbolic link", FileFormat::SMALL_THUMB, ".tmp", false},
        {"\".part\", a symbolic link", FileFormat::FULL_SIZE_JPG, ".part", false},
        {"\".part\", a hard link", FileFormat::FULL_SIZE_JPG, ".part", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig(Road::NETWORK);
        auto entry = cameraFile(vendorHandle(1, 2), "L1.JPG", ShotDate, 4'000, {u32Property(SmallThumbSize, 3)});
        entry.thumbnails = {{0, {1, 2, 3}}};
        rig.add(entry);
        ASSERT_TRUE(rig.connect());
        const std::string path = rig.downloadPath(idOf(1), c.format);
        TempDir outside;
        const auto victim = outside / "precious";
        // The length equals one chunk of the load below. If the planted ".part" were taken as a
        // start to resume from, the finished file would begin with 0x42 and the byte comparison
        // would fail.
        const std::vector<uint8_t> precious(1'000, 0x42);
        writeFileBytes(victim, precious);
        if (c.hardLink) {
            // A hard link looks like an ordinary file, so a check for symbolic links alone would
            // miss it.
            fs::create_hard_link(victim, path + c.suffix);
        } else {
            fs::create_symlink(victim, path + c.suffix);
        }
        const auto result = rig.load(idOf(1), c.format, 1'000).waiter->wait();
        ASSERT_EQ(result->code, ResultCode::SUCCESS);
        const auto bytes = c.format == FileFormat::SMALL_THUMB ? std::vector<uint8_t>{1, 2, 3} : objectBytes(entry);
        // Renaming a planted link into place would leave a link as the finished file; this rules
        // that out.
        EXPECT_FALSE(fs::is_symlink(loaded(result)->path));
        EXPECT_EQ(cameraPart(loaded(result)->path, bytes.size()), bytes);
        EXPECT_EQ(readFileBytes(victim), precious);
    }
}

// With this flag a failed small thumbnail is tried again as a large one. The caller must hear one
// answer, that of the retry, and not the first failure as well.
TEST(MediaDownload, ASmallThumbnailRetriedAsLargeAnswersOnlyThroughTheRetry) {
    const std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> flags{
        {libkavro::FeatureFlag::EPPN_NUBREX_USE_LARGE_THUMB_WHEN_SMALL_THUMB_IS_BROKEN,
         {libkavro::CameraModel::KAVRO_NUBREX}}};
    DownloadRig rig(Road::NETWORK, "KAVRO HESMO7", flags);
    rig.add(cameraFile(vendorHandle(1, 2), "R1.JPG", ShotDate, 4'000, {u32Property(SmallThumbSize, 3)}));
    ASSERT_TRUE(rig.connect());
    const std::string id = idOf(1);
    {
        const auto object = rig.media()->getObjectInfo(id);
        libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG)->size = -1; // asked for again by the load
    }
    simcam::Fault hold;
    hold.gate = std::make_shared<simcam::Gate>();
    // Holding the property request gives the test a fixed point at which to take the object away,
    // after the load was accepted and before it continues.
    rig.camera().injectFault(simcam::vop::GetObjectPropList, hold);
    ScopedLogCapture log;
    const auto load = rig.load(id, FileFormat::SMALL_THUMB);
    ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
    rig.media()->removeObjectInfo(id); // the small thumbnail's load then finds no object: DOES_NOT_EXIST
    hold.gate->open();
    EXPECT_EQ(load.waiter->wait()->code, ResultCode::DOES_NOT_EXIST);
    rig.drainQueue();
    // A count of 2 would mean that the small thumbnail's own failure had reached the caller
    // besides the retry's.
    EXPECT_EQ(load.waiter->count(), 1u);
    const auto messages = log.takeMessages();
    // The one answer is the retry's own refusal of the object that is gone.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "MediaServiceImpl: could not load SmallThumb so instead trying to load LargeThumb"),
              messages.end());
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "MediaServiceImpl: media object id " + id + " does not exist"),
        messages.end());
}

// Reads the results with exiftool and ffprobe, so that a mistake shared by the library's own
// writer and reader would still come out.
TEST(MediaDownload, FinishedFilesReadAsTheirOriginalsByOutsideTools) {
    DownloadRig rig(Road::USB);
    const auto jpeg = readFileBytes(imageFixture("plain.jpg"));
    const auto original = readFileBytes(imageFixture("exif-le.jpg"));
    // The thumbnail comes from a plain JPEG and the main file from one with Exif, so tags found in
    // the finished thumbnail must have been copied over from the main file.
    auto photo =
        cameraFile(vendorHandle(1, 2), "P1.JPG", ShotDate, original.size(),
                   {u32Property(LargeThumbSize, static_cast<uint32_t>(jpeg.size())), u16Property(RatingProperty, 1)});
    photo.head = original;
    photo.thumbnails = {{1, jpeg}};
    rig.add(photo);
    const auto videoPath = videoFixtureFolder() / "h264-aac.mov";
    const auto videoBytes = readFileBytes(videoPath);
    auto video = cameraFile(vendorHandle(2, 9), "V2.MOV", ShotDate, videoBytes.size());
    video.head = videoBytes;
    rig.add(video);
    ASSERT_TRUE(rig.connect()); // a model that downloads videos

    // The large thumbnail: the Exif of the JPG's head (fetched for it and kept in the cache), rated as the object
    // (a favourite), valid, tagged with its unique id, kept by the store.
    const auto large = rig.load(idOf(1), FileFormat::LARGE_THUMB).waiter->wait();
    ASSERT_EQ(large->code, ResultCode::SUCCESS);
    const std::string thumb = loaded(large)->path;
    const auto tags = exifToolTags(thumb);
    EXPECT_EQ(std::get<double>(tags.at("XMP:Rating")), 1);
    const auto originalTags = exifToolTags(imageFixture("exif-le.jpg").string());
    // Compared with the tags of the fixture itself, so no camera values are written into the test.
    for (const char* tag : {"EXIF:Make", "EXIF:Model", "EXIF:DateTimeOriginal"})
        EXPECT_EQ(tags.at(tag), originalTags.at(tag)) << tag;
    // Two conditions, because exiftool can end normally and still list warnings: the status must
    // be 0 and the report must say OK.
    const auto validation = runCommand("exiftool -validate -warning -a " + shellQuoted(thumb));
    EXPECT_EQ(validation.status, 0) << validation.text;
    EXPECT_NE(validation.text.find("OK"), std::string::npos) << validation.text;
    const auto object = rig.media()->getObjectInfo(idOf(1));
    const auto uniqueId = libkavro::getFileInfo(*object, FileFormat::LARGE_THUMB)->uniqueId;
    ASSERT_TRUE(uniqueId);
    // The last 200 bytes as hex. xxd breaks its output into lines, so the line ends are removed,
    // or an id that runs over one would not be found.
    const auto tail = commandOutput("tail -c 200 " + shellQuoted(thumb) + " | xxd -p | tr -d '\\n'");
    std::string idHex;
    // The cast keeps a byte of 0x80 or more from being formatted as a negative number, so each
    // byte gives exactly two digits.
    for (const char c : *uniqueId) idHex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    EXPECT_NE(tail.find(idHex), std::string::npos) << tail;
    // Reads the id back with the library's own function, after the raw bytes have shown that it is
    // near the end of the file.
    EXPECT_EQ(rig.media()->getUniqueImageId(thumb), uniqueId);
    EXPECT_EQ(rig.dependencies().fileService->getStatistics().cacheFileCount, 2u) << "the thumbnail and the head";

    // The video, in 1,000-byte chunks, reads as the original.
    const std::string videoId = libkavro::getObjectIdFromHandleAsString(vendorHandle(2, 9));
    const auto fetched = rig.load(videoId, FileFormat::VIDEO, 1'000).waiter->wait();
    ASSERT_EQ(fetched->code, ResultCode::SUCCESS);
    const auto probe = [](const std::string& path) {
        return commandOutput("ffprobe -v error -show_entries stream=codec_name,width,height,duration -of csv=p=0 " +
                             shellQuoted(path));
    };
    // Without this, a probe that fails on both files would give two empty texts, and the
    // comparison below would pass.
    EXPECT_FALSE(probe(videoPath.string()).empty());
    EXPECT_EQ(probe(loaded(fetched)->path), probe(videoPath.string()));
    // The streams may read alike even if some bytes differ, so the bytes are compared too, up to
    // the original's length.
    EXPECT_EQ(cameraPart(loaded(fetched)->path, videoBytes.size()), videoBytes);
}

// A camera file named as long as a name may be: its cache names are cut to fit, and so is every temporary name a
// load writes beside them (the large thumbnail's patch fetches the file's head first), on both roads.
TEST(MediaDownload, AFileNamedAsLongAsANameMayBeLoadsInEveryFormat) {
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        // 250 letters and ".JPG" make 254 characters. With a limit of 255 bytes per name, adding
        // ".part" or ".tmp" to it uncut would fail.
        const std::string name = std::string(250, 'N') + ".JPG";
        rig.add(cameraFile(vendorHandle(1, 2), name, ShotDate, 70'000,
                           {u32Property(SmallThumbSize, 1024), u32Property(LargeThumbSize, 1024)}));
        ASSERT_TRUE(rig.connect());
        // The loads share one connection, so a later format must also get along with the shortened
        // names the earlier ones left in the cache.
        for (const FileFormat format : {FileFormat::FULL_SIZE_JPG, FileFormat::SMALL_THUMB, FileFormat::LARGE_THUMB}) {
            const auto result = rig.load(idOf(1), format).waiter->wait();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->code, ResultCode::SUCCESS) << static_cast<int>(format);
        }
    }
}

} // namespace
} // namespace kavro_test
