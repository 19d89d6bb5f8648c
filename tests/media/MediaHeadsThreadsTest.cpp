// File heads and the metadata read from them over the network road: heads fetched once, never left half-written,
// the bounded fetch of longer video heads, and the metadata and Exif as outside tools read the camera's files.

#include "DownloadRig.h"

#include "files/MediaUtils.h"
#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Mp4Boxes.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

namespace fs = std::filesystem;
using libkavro::FileFormat;
using libkavro::ResultCode;

// The length of the first read made for a video's metadata, and the only cached size at which a
// head that does not parse is read again. The generated videos are checked against it, so changing
// it means checking their sizes too.
constexpr uint32_t VideoHead = 300'000;
constexpr uint32_t PhotoHead = 65'535;

// A camera file whose bytes are `bytes` (or seeded bytes of `size` when empty).
simcam::ObjectEntry realFile(uint32_t handle, const std::string& name, const std::vector<uint8_t>& bytes,
                             uint64_t size = 0) {
    // `size` counts only when `bytes` is empty; otherwise the entry's size is the length of the
    // bytes given.
    auto entry = cameraFile(handle, name, ShotDate, bytes.empty() ? size : bytes.size());
    entry.head = bytes;
    return entry;
}

std::string idOfHandle(uint32_t handle) { return libkavro::getObjectIdFromHandleAsString(handle); }

// Files beside `path` whose names start with its own: the head and whatever a fetch left.
std::vector<std::string> besides(const std::string& path) {
    // A missing directory counts as nothing left behind. directory_iterator would throw on it, and
    // a check can run before any head has been stored. The match is by prefix, so a finished head
    // gives exactly one name and a leftover with an added suffix shows up as one more.
    std::vector<std::string> names;
    const fs::path file(path);
    if (!fs::exists(file.parent_path())) return names;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with(file.filename().string()))
            names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to let callers compare
    // whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The tests add their files before connect() and ask for heads or metadata only afterwards, since
// the helpers look each object up in the media service by its id.
struct HeadsRig : DownloadRig {
    HeadsRig() : DownloadRig(Road::NETWORK) {}

    libkavro::FileInfo fileOf(const std::string& id, FileFormat format) {
        // Both lookups are dereferenced unchecked, so the object must be known already and must
        // have a file of this format. The caller gets its own copy.
        return *libkavro::getFileInfo(*media()->getObjectInfo(id), format);
    }
    std::string headPath(const std::string& id, FileFormat format) {
        return media()->getFileHeadCachePath(fileOf(id, format));
    }
    // Queues a head sub-task; its one result lands in the waiter.
    std::shared_ptr<libkavro::Task> head(const std::string& id, FileFormat format, uint64_t size,
                                         const std::shared_ptr<ResultWaiter>& waiter) {
        auto subTask = media()->makeLoadFileHeadSubTask(media()->getObjectInfo(id), fileOf(id, format), size);
        // The callback holds the waiter by shared pointer, so a result that comes after the test
        // has stopped looking still has somewhere to land.
        subTask.addResultCallback([waiter](const libkavro::Result& result) { waiter->onResult(result); });
        // The return is null when the head is already on disk: the result has then been delivered
        // during this call and nothing was queued.
        return connection->getQueueService()->executeSubTask(std::move(subTask), libkavro::Priority::NORMAL,
                                                             libkavro::QTask::Tag::NONE);
    }
    std::optional<libkavro::Result> metadata(const std::string& id, FileFormat format,
                                             std::shared_ptr<libkavro::Task>* task = nullptr) {
        const auto waiter = std::make_shared<ResultWaiter>();
        // Unlike head(), this blocks until the waiter answers, so metadata calls made one after
        // another also read from the camera in that order. The task is handed out before the wait
        // and is therefore set even if no result comes.
        auto made = media()->loadMediaMetadata(id, format, libkavro::Priority::NORMAL, waiter);
        if (task) *task = made;
        return waiter->wait();
    }
};

TEST(MediaHeads, AHeadOnDiskAnswersAtOnceAndAVideoHeadAsksForItsSize) {
    HeadsRig rig;
    // In these tests the second argument goes with the kind of file: 9 for a video, 2 for a JPG, 1
    // for a DNG.
    const uint32_t video = vendorHandle(0x51, 9);
    const uint32_t photo = vendorHandle(0x52, 2);
    // Both files are larger than the heads asked of them, so a head is a true prefix: 300,000 of
    // 1,000,000 bytes here.
    rig.add(realFile(video, "V.MP4", {}, 1'000'000));
    rig.add(realFile(photo, "P.JPG", {}, 100'000));
    ASSERT_TRUE(rig.connect());

    const auto fetched = std::make_shared<ResultWaiter>();
    EXPECT_NE(rig.head(idOfHandle(video), FileFormat::VIDEO, VideoHead, fetched), nullptr);
    const auto result = fetched->wait();
    ASSERT_TRUE(result && result->payload && result->payload->stringValue);
    const std::string head = rig.headPath(idOfHandle(video), FileFormat::VIDEO);
    EXPECT_EQ(*result->payload->stringValue, head);
    // Each pair is an offset and a length: one read from the start of the file, for exactly the
    // size asked.
    EXPECT_EQ(rig.partialReads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, VideoHead}}));
    // The pairs do not say which object was read, so the handle is taken from the raw commands,
    // where it is the first parameter.
    for (const auto& container : rig.camera().received()) {
        if (container.type == simcam::ContainerType::COMMAND && container.code == simcam::op::GetPartialObject) {
            EXPECT_EQ(container.params().at(0), video);
        }
    }
    // The expected head is the camera's full content cut to the first 300,000 bytes.
    auto bytes = objectBytes(rig.camera().snapshot().objects.at(video));
    bytes.resize(VideoHead);
    EXPECT_EQ(readFileBytes(head), bytes);
    // Only the head itself may remain, with no temporary file next to it.
    EXPECT_EQ(besides(head), std::vector<std::string>{fs::path(head).filename().string()});

    // Emptied so that the count at the end covers only the two cached requests.
    rig.camera().clearLog();
    const std::string photoHead = rig.headPath(idOfHandle(photo), FileFormat::FULL_SIZE_JPG);
    fs::create_directories(fs::path(photoHead).parent_path());
    // Three bytes stand in for a photo head. They are far short of the size requested below, yet
    // the request is answered from them: being on disk is enough, and the length is not compared.
    // The video is likewise asked for with a size other than the one it was fetched with.
    writeFileBytes(photoHead, {1, 2, 3});
    for (const auto& [id, format, path] : {std::tuple{idOfHandle(video), FileFormat::VIDEO, head},
                                           std::tuple{idOfHandle(photo), FileFormat::FULL_SIZE_JPG, photoHead}}) {
        const auto cached = std::make_shared<ResultWaiter>();
        EXPECT_EQ(rig.head(id, format, PhotoHead, cached), nullptr) << "no task command";
        // The count is read without waiting, which proves the result came before head() returned.
        ASSERT_EQ(cached->count(), 1u);
        EXPECT_EQ(cached->wait()->payload->stringValue, path);
    }
    EXPECT_EQ(rig.commandCount(0), 0u);
}

TEST(MediaHeads, TwoRequestsForOneHeadFetchItOnce) {
    HeadsRig rig;
    const uint32_t photo = vendorHandle(0x53, 2);
    rig.add(realFile(photo, "P.JPG", {}, 100'000));
    ASSERT_TRUE(rig.connect());
    simcam::Fault held;
    // The gate holds the camera's answer to the first read, so that the second request arrives
    // while the first is still under way.
    held.gate = std::make_shared<simcam::Gate>();
    rig.camera().injectFault(simcam::op::GetPartialObject, held);

    const auto first = std::make_shared<ResultWaiter>();
    const auto second = std::make_shared<ResultWaiter>();
    rig.head(idOfHandle(photo), FileFormat::FULL_SIZE_JPG, PhotoHead, first);
    // Without this wait the second request could be queued before the first read had begun.
    // Opening the gate before the second request would be no better: the head might already be on
    // disk, and the test would only repeat the cached case.
    held.gate->waitUntilReached();
    rig.head(idOfHandle(photo), FileFormat::FULL_SIZE_JPG, PhotoHead, second);
    held.gate->open();
    const std::string head = rig.headPath(idOfHandle(photo), FileFormat::FULL_SIZE_JPG);
    ASSERT_TRUE(first->wait() && second->wait());
    // Both requesters get a result with the same path, though only one read was made.
    EXPECT_EQ(first->wait()->payload->stringValue, head);
    EXPECT_EQ(second->wait()->payload->stringValue, head);
    EXPECT_EQ(rig.partialReads().size(), 1u) << "the second is obsolete";
    EXPECT_EQ(readFileBytes(head).size(), PhotoHead);
}

TEST(MediaHeads, AFailedHeadLeavesNothingAndTheNextRequestFetchesItWhole) {
    struct Case {
        const char* name;
        simcam::Fault fault;
    };
    // The three cases fail at different points: before any data, after 1000 of the 65,535 bytes,
    // and after the data has been sent but with an error response. The last shows that received
    // bytes do not make a head; the response must succeed too.
    simcam::Fault cut;
    cut.cutDataAfter = 1000;
    simcam::Fault refusedAfterData;
    refusedAfterData.responseAfterData = 0x2002;
    const std::vector<Case> cases{
        {"refused", simcam::Fault::respond(0x2002)},
        {"cut short", cut},
        {"refused after its data", refusedAfterData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so no head or fault carries over from the one before.
        HeadsRig rig;
        const uint32_t photo = vendorHandle(0x54, 2);
        rig.add(realFile(photo, "P.JPG", {}, 100'000));
        ASSERT_TRUE(rig.connect());
        // The fault is injected once and never removed, and the second request below succeeds, so
        // it must apply to a single command.
        rig.camera().injectFault(simcam::op::GetPartialObject, c.fault);
        const std::string head = rig.headPath(idOfHandle(photo), FileFormat::FULL_SIZE_JPG);

        const auto failed = std::make_shared<ResultWaiter>();
        rig.head(idOfHandle(photo), FileFormat::FULL_SIZE_JPG, PhotoHead, failed);
        ASSERT_TRUE(failed->wait());
        EXPECT_NE(failed->wait()->code, ResultCode::SUCCESS);
        // Polled, because the failure may be reported before the partial file has been removed.
        EXPECT_TRUE(waitUntil([&] { return besides(head).empty(); })) << "left: " << besides(head).size();

        const auto again = std::make_shared<ResultWaiter>();
        rig.head(idOfHandle(photo), FileFormat::FULL_SIZE_JPG, PhotoHead, again);
        ASSERT_TRUE(again->wait());
        EXPECT_EQ(again->wait()->code, ResultCode::SUCCESS);
        // Contents are compared, not just the length: a second fetch that carried on from the 1000
        // bytes of the cut one could have the right size and still be wrong.
        auto bytes = objectBytes(rig.camera().snapshot().objects.at(photo));
        bytes.resize(PhotoHead);
        EXPECT_EQ(readFileBytes(head), bytes);
    }
}

TEST(MediaHeads, PhotoMetadataReadsAsExiftoolSaysAndAnEmbeddedJpgHasNone) {
    HeadsRig rig;
    const uint32_t dng = vendorHandle(0x62, 1);
    const auto tiffPath = imageFixture("exif-be.tif");
    // The JPEGs and TIFFs of both byte orders, a TIFF standing for a DNG.
    const std::vector<std::tuple<uint32_t, FileFormat, fs::path>> files{
        {vendorHandle(0x61, 2), FileFormat::FULL_SIZE_JPG, imageFixture("exif-le.jpg")},
        {dng, FileFormat::FULL_SIZE_DNG, tiffPath},
        {vendorHandle(0x63, 2), FileFormat::FULL_SIZE_JPG, imageFixture("exif-be.jpg")},
        {vendorHandle(0x64, 1), FileFormat::FULL_SIZE_DNG, imageFixture("exif-le.tif")},
    };
    for (const auto& [handle, format, path] : files)
        rig.add(realFile(handle, path.filename().string(), readFileBytes(path)));
    ASSERT_TRUE(rig.connect());

    for (const auto& [handle, format, path] : files) {
        const std::string id = idOfHandle(handle);
        SCOPED_TRACE(path.filename().string());
        const auto result = rig.metadata(id, format);
        ASSERT_TRUE(result && result->payload && result->payload->metadata) << (result ? int(result->code) : -1);
        // The tool reads the fixture directly while the service read it through the simulated
        // camera, so the two answers are independent.
        const auto tags = exifToolTags(path.string());
        const auto& metadata = *result->payload->metadata;
        EXPECT_EQ(metadata.make, std::get<std::string>(tags.at("EXIF:Make")));
        EXPECT_EQ(metadata.model, std::get<std::string>(tags.at("EXIF:Model")));
        ASSERT_TRUE(metadata.photo);
        // The standard output sensitivity, where the image has one, stands for its ISO.
        const auto iso = tags.contains("EXIF:StandardOutputSensitivity") ? tags.at("EXIF:StandardOutputSensitivity")
                                                                         : tags.at("EXIF:ISO");
        // The tool's numbers arrive as doubles, hence the cast before comparing.
        EXPECT_EQ(metadata.photo->iso, static_cast<int32_t>(std::get<double>(iso)));
    }
    // Four files give four identical pairs: one read from offset 0 for each, and no longer second
    // read.
    const std::vector<std::pair<uint32_t, uint32_t>> oneHeadEach(files.size(), {0, PhotoHead});
    EXPECT_EQ(rig.partialReads(), oneHeadEach);

    // A DNG whose JPG is only its preview: no metadata of the preview; its Exif comes from the DNG's head, and a
    // second query answers from the catalogue.
    const auto object = rig.media()->getObjectInfo(idOfHandle(dng));
    // The object offers a JPG, but one marked as embedded in the DNG; the check below depends on
    // that.
    ASSERT_TRUE(rig.fileOf(idOfHandle(dng), FileFormat::FULL_SIZE_JPG).embedded);
    // From here no command may reach the camera. The loop above already stored this DNG's head,
    // and the refusal for the preview has to come without a read as well.
    rig.camera().clearLog();
    const auto none = rig.metadata(idOfHandle(dng), FileFormat::FULL_SIZE_JPG);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, ResultCode::DOES_NOT_EXIST);
    EXPECT_EQ(rig.media()->getPreferredExifFormat(object)->format, FileFormat::FULL_SIZE_DNG);

    const auto exif = std::make_shared<ResultWaiter>();
    rig.media()->getMediaObjectExifInfo(idOfHandle(dng), FileFormat::FULL_SIZE_DNG, libkavro::Priority::NORMAL, exif);
    const auto first = exif->wait();
    ASSERT_TRUE(first && first->payload && first->payload->mediaObjectInfo);
    const auto* withExif = libkavro::getFileInfo(*first->payload->mediaObjectInfo, FileFormat::FULL_SIZE_DNG);
    ASSERT_TRUE(withExif && withExif->exif);
    const auto tags = exifToolTags(tiffPath.string());
    EXPECT_EQ(withExif->width, static_cast<int32_t>(std::get<double>(tags.at("EXIF:ImageWidth"))));
    EXPECT_EQ(withExif->height, static_cast<int32_t>(std::get<double>(tags.at("EXIF:ImageHeight"))));
    EXPECT_EQ(rig.commandCount(0), 0u) << "the head is cached already";

    const auto again = std::make_shared<ResultWaiter>();
    // As with a cached head, null means no task was needed, and the single result is there as soon
    // as the call returns.
    EXPECT_EQ(rig.media()->getMediaObjectExifInfo(idOfHandle(dng), FileFormat::FULL_SIZE_DNG,
                                                  libkavro::Priority::NORMAL, again),
              nullptr);
    ASSERT_EQ(again->count(), 1u);
    EXPECT_EQ(again->wait()->payload->mediaObjectInfo, first->payload->mediaObjectInfo);
}

// An MP4 of ffmpeg: a short H.264 picture with `commentBytes` of comment in its movie box, which comes first when
// `faststart`; `noisy` makes it a few megabytes of MPEG-4 noise instead.
std::vector<uint8_t> ffmpegMp4(const TempDir& dir, const std::string& name, size_t commentBytes, bool faststart,
                               bool noisy = false) {
    const auto meta = dir.path() / (name + ".txt");
    // The stream is a temporary, closed at the end of this statement, so the text is complete on
    // disk before ffmpeg opens it.
    std::ofstream(meta) << ";FFMETADATA1\ncomment=" << std::string(commentBytes, 'x') << "\n";
    const auto out = dir.path() / name;
    // The text file is the second input and `-map_metadata 1` takes the comment from it, so
    // `commentBytes` sets the least size of the movie box. Noise compresses badly, which makes the
    // picture data large and, without faststart, pushes the movie box far from the start of the
    // file.
    const auto made =
        runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                   std::string(noisy ? "640x480" : "64x48") + ":rate=25:duration=0.4 -f ffmetadata -i " +
                   shellQuoted(meta.string()) + " -map 0:v -map_metadata 1 " +
                   (noisy ? "-c:v mpeg4 -q:v 1 -vf noise=alls=100:allf=t " : "-c:v libx264 -pix_fmt yuv420p ") +
                   (faststart ? "-movflags +faststart " : "") + shellQuoted(out.string()));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(made.status, 0) << made.text;
    return readFileBytes(out);
}

// Where the movie box ends, by the top-level boxes.
uint64_t movieBoxEnd(const std::vector<uint8_t>& bytes) {
    // Each box starts with a four-byte big-endian size, which includes the eight header bytes,
    // then a four-letter type. With a 32-byte box first and then a moov of 500,000, the walk goes
    // from 0 to 32 and returns 500,032. The end is as claimed and may lie beyond the file.
    uint64_t at = 0;
    while (at + 8 <= bytes.size()) {
        const uint64_t size =
            uint64_t{bytes[at]} << 24 | uint64_t{bytes[at + 1]} << 16 | uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == "moov") return at + size;
        // A size of 0 would keep the walk in place forever, and 1 announces a 64-bit size, which
        // is not followed here. The walk stops and reports 0, meaning no movie box was found.
        if (size < 8) break;
        at += size;
    }
    return 0;
}

TEST(MediaHeads, AVideoHeadIsFetchedLongerOnlyWithinItsBounds) {
    TempDir dir;
    const auto first = ffmpegMp4(dir, "first.mp4", 500'000, true);
    const auto last = ffmpegMp4(dir, "last.mp4", 1000, false, true);
    const uint64_t end = movieBoxEnd(first);
    // These checks guard the generated files, whose sizes depend on the installed ffmpeg. The
    // first movie box must end past the first read but within the largest head allowed, or no
    // second read would be due.
    ASSERT_GT(end, VideoHead);
    ASSERT_LT(end, libkavro::MediaServiceImpl::MaxHeadSize);
    ASSERT_EQ(movieBoxEnd(last), last.size());
    // Assumes a movie box under 10,000 bytes, which a comment of 1000 leaves room for.
    ASSERT_GT(last.size() - 10'000, VideoHead) << "the movie box starts beyond the head";
    // Crafted: a movie box that claims 3 MiB of a 4 MiB file, and one that claims more than its file holds.
    auto crafted = [](uint32_t claimed, size_t fileSize) {
        // Only the size field is made up: the box really holds 64 zero bytes, and the padding
        // below brings the file to its length.
        auto bytes = mp4::cat({mp4::ftyp(), mp4::box("moov", mp4::Bytes(64, 0), claimed)});
        bytes.resize(fileSize, 0);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The exact reads expected, in order, as offset and length. The longer read starts at 0
        // again instead of continuing at 300,000, so the head is fetched anew as a whole.
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        bool parsed;
    };
    const std::vector<Case> cases{
        {"movie box first", first, {{0, VideoHead}, {0, static_cast<uint32_t>(end)}}, true},
        {"movie box last", last, {{0, VideoHead}}, false},
        {"claims 3 MiB", crafted(3 << 20, 4 << 20), {{0, VideoHead}}, false},
        {"claims past the file", crafted(1'500'000, 1'000'000), {{0, VideoHead}}, false},
    };
    HeadsRig rig;
    uint32_t objectId = 0x70;
    for (const auto& c : cases) rig.add(realFile(vendorHandle(++objectId, 9), "V.MP4", c.bytes));
    ASSERT_TRUE(rig.connect());
    // Reset so that the second loop gives each case the handle it was added under, 0x71 to 0x74.
    // Both loops must go through the cases in the same order.
    objectId = 0x70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = idOfHandle(vendorHandle(++objectId, 9));
        // The rig is shared by all cases, so the reads of the previous one are dropped first.
        rig.camera().clearLog();
        ScopedLogCapture log;
        const auto result = rig.metadata(id, FileFormat::VIDEO);
        ASSERT_TRUE(result);
        EXPECT_EQ(rig.partialReads(), c.reads);
        const auto messages = log.takeMessages();
        if (c.parsed) {
            ASSERT_EQ(result->code, ResultCode::SUCCESS);
            EXPECT_TRUE(logged(messages, "MediaServiceImpl: could not find metadata in the first 300000 bytes so "
                                         "trying again by loading " +
                                             std::to_string(end) + " bytes"));
            const auto& video = result->payload->metadata->video;
            ASSERT_TRUE(video && !video->videoTracks.empty());
            // Probes first.mp4 by name, as it is the only case that parses; another parsed case
            // would need its own file here.
            const auto probe = commandOutputLine("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                                 shellQuoted((dir.path() / "first.mp4").string()));
            EXPECT_EQ(std::to_string(video->videoTracks[0].width) + "," + std::to_string(video->videoTracks[0].height),
                      probe);
        } else {
            EXPECT_EQ(result->code, ResultCode::OPERATION_FAILED);
            EXPECT_EQ(result->message, "could not find metadata");
        }
    }
}

TEST(MediaHeads, ACachedVideoHeadThatDoesNotParseIsFetchedAgainOnlyAtTheOldSize) {
    // One size equal to the first read and one a single byte longer, to pin the comparison down
    // exactly.
    for (const uint32_t size : {VideoHead, VideoHead + 1}) {
        SCOPED_TRACE(size);
        HeadsRig rig;
        const uint32_t video = vendorHandle(0x81, 9);
        rig.add(realFile(video, "V.MP4", {}, 1'000'000));
        ASSERT_TRUE(rig.connect());
        const std::string head = rig.headPath(idOfHandle(video), FileFormat::VIDEO);
        fs::create_directories(fs::path(head).parent_path());
        // Zeros hold no movie box, so the cached head cannot parse at either size.
        writeFileBytes(head, std::vector<uint8_t>(size, 0));
        rig.dependencies().fileService->addFile(head, libkavro::FileServiceImpl::DownloadType::CACHE);
        const auto result = rig.metadata(idOfHandle(video), FileFormat::VIDEO);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, ResultCode::OPERATION_FAILED);
        EXPECT_EQ(result->message, "could not find metadata");
        using Reads = std::vector<std::pair<uint32_t, uint32_t>>;
        // A head of exactly 300,000 bytes is read once more, and one of 300,001 is not. The
        // camera's seeded bytes do not parse either, so both end in the same error and only the
        // reads tell them apart.
        const Reads expected = size == VideoHead ? Reads{{0, VideoHead}} : Reads{};
        EXPECT_EQ(rig.partialReads(), expected);
    }
}

} // namespace
} // namespace kavro_test
