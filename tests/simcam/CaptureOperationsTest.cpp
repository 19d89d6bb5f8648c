/*
 * Drives a simulated camera with encoded command containers, as a host would, and checks which
 * objects its capture operations make and serve. A shooting command leaves objects waiting and
 * raises one event for each; the host reads the oldest through the shared transfer handle, then
 * ends that transfer to reach the next. The fixture opens the session first. Camera state and
 * collected events carry over between transactions, so a test clears them where it needs a fresh
 * start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/CaptureOperations.h"
#include "simcam/SeededBytes.h"

using namespace simcam;

namespace {

using Transfers = std::vector<CollectingSink::Transfer>;

class CaptureOperationsTest : public testing::Test {
protected:
    CaptureOperationsTest() {
        registerCaptureOperations(camera);
        camera.setEventFunction([this](const Container& event) { events.push_back(event); });
        // The member initialisers have run by now, so this goes out as transaction 0 and later
        // commands count up from 1.
        transact(op::OpenSession, {1});
    }

    Transfers transact(uint16_t code, std::vector<uint32_t> params = {}) {
        CollectingSink sink;
        camera.receive(Container::command(code, nextTransactionId++, params).encode(), sink);
        return sink.transfers;
    }

    // The response comes last, after any data; 0 means no answer at all and matches no code the
    // tests expect.
    static uint16_t responseOf(const Transfers& transfers) {
        return transfers.empty() ? 0 : transfers.back().header.code;
    }

    // The file name in the ObjectInfo dataset the camera serves for the transfer handle.
    std::string announcedName() {
        const Transfers info = transact(op::GetObjectInfo, {TransferObjectHandle});
        // A served dataset is two transfers, data then response; a refusal is the response alone,
        // taken here to mean nothing is waiting.
        if (info.size() != 2) return "(none)";
        ByteReader reader(info[0].payload);
        // The fixed-size ObjectInfo fields before the file name take 52 bytes.
        reader.bytes(52);
        return reader.string();
    }

    // Ending a transfer is what brings the next object to the front, so the loop moves on only
    // through that call and the names come out oldest first.
    std::vector<std::string> drainAnnounced() {
        std::vector<std::string> names;
        for (std::string name = announcedName(); name != "(none)"; name = announcedName()) {
            names.push_back(name);
            EXPECT_EQ(responseOf(transact(vop::KAEndRequestObjectTransfer)), rc::OK);
        }
        return names;
    }

    Camera camera;
    std::vector<Container> events;
    uint32_t nextTransactionId = 0;
};

TEST_F(CaptureOperationsTest, EachShootingOperationAnnouncesWhatItMakes) {
    struct Case {
        uint16_t code;
        std::vector<std::vector<uint32_t>> calls;
        CaptureScript::FileFormat format;
        std::vector<std::string> announced;
    };
    using F = CaptureScript::FileFormat;
    // DNG_JPG makes two objects per release, the DNG first, each with its own number. With the
    // default script a burst makes three frames.
    const std::vector<Case> cases = {
        {vop::KAReleaseStages, {{stage::Release}}, F::JPG, {"IMG_0001.JPG"}},
        {vop::KAReleaseStages, {{stage::Release}}, F::DNG_JPG, {"IMG_0001.DNG", "IMG_0002.JPG"}},
        {vop::KAReleaseStages, {{stage::PressAutofocus}, {stage::ReleaseAutofocus}}, F::JPG, {}},
        {vop::KAReleaseStages,
         {{stage::StartContinuous}, {stage::EndContinuous}},
         F::DNG,
         {"IMG_0001.DNG", "IMG_0002.DNG", "IMG_0003.DNG"}},
        {vop::KAReleaseStages, {{stage::EndContinuous}}, F::JPG, {}}, // no burst that was not started
        {vop::KAControlBulbExposure, {{0}}, F::JPG, {"IMG_0001.JPG"}},
        {vop::KAControlBulbExposure, {{1}}, F::JPG, {"IMG_0001.JPG"}},
        {op::InitiateCapture, {{0, 0}}, F::JPG, {"IMG_0001.JPG"}},
    };
    for (const auto& c : cases) {
        // All cases run on one camera: without this reset, objects and numbering from one case
        // would reach the next and names would not start at IMG_0001.
        camera.update([&](CameraState& state) {
            state.capture = CaptureScript{};
            state.capture.fileFormat = c.format;
            state.announced.clear();
            state.objects.clear();
        });
        events.clear();
        for (const auto& params : c.calls) EXPECT_EQ(responseOf(transact(c.code, params)), rc::OK);
        EXPECT_EQ(events.size(), c.announced.size()) << c.code;
        for (const auto& event : events) EXPECT_EQ(event.code, ev::RequestObjectTransfer);
        EXPECT_EQ(drainAnnounced(), c.announced) << c.code;
    }
    EXPECT_EQ(responseOf(transact(vop::KAReleaseStages, {7})), rc::InvalidParameter);
}

TEST_F(CaptureOperationsTest, TransferHandleServesTheOldestAnnouncedObjectWithItsHead) {
    ObjectEntry scripted;
    scripted.filename = "L0009999.JPG";
    scripted.size = 6000;
    scripted.seed = 5;
    scripted.head = {'H', 'E', 'A', 'D'};
    // A scripted object goes before generated ones and uses up no number: the first release below
    // takes it, the second makes IMG_0001.JPG.
    camera.update([&](CameraState& state) { state.capture.nextObjects.push_back(scripted); });
    transact(vop::KAReleaseStages, {stage::Release});
    transact(vop::KAReleaseStages, {stage::Release});

    const Transfers object = transact(op::GetObject, {TransferObjectHandle});
    ASSERT_EQ(object.size(), 2u);
    ASSERT_EQ(object[0].payload.size(), 6000u);
    EXPECT_EQ(std::string(object[0].payload.begin(), object[0].payload.begin() + 4), "HEAD");
    // The head replaces the first four bytes without shifting the rest: offset 4 still holds the
    // seeded byte for 4, and 5999 is the last byte.
    for (uint64_t offset : {uint64_t{4}, uint64_t{5999}}) EXPECT_EQ(object[0].payload[offset], seededByte(5, offset));
    // Four bytes from offset 2 begin with the end of the head, "AD", and run on into the seeded
    // data.
    const Transfers part = transact(op::GetPartialObject, {TransferObjectHandle, 2, 4});
    EXPECT_EQ(std::string(part[0].payload.begin(), part[0].payload.end()).substr(0, 2), "AD");
    EXPECT_EQ(transact(op::GetThumb, {TransferObjectHandle, 1})[0].payload.size(), ThumbnailSize);
    // Thumbnails scripted per size code; the others keep the default.
    camera.update([](CameraState& state) {
        for (auto& [handle, object] : state.objects) object.thumbnails = {{0, {7, 8}}, {2, {9}}};
    });
    EXPECT_EQ(transact(op::GetThumb, {TransferObjectHandle, 0})[0].payload, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(transact(op::GetThumb, {TransferObjectHandle, 2})[0].payload, (std::vector<uint8_t>{9}));
    EXPECT_EQ(transact(op::GetThumb, {TransferObjectHandle, 1})[0].payload.size(), ThumbnailSize);

    EXPECT_EQ(drainAnnounced(), (std::vector<std::string>{"L0009999.JPG", "IMG_0001.JPG"}));
    // With both transfers ended, the handle stands for no object.
    EXPECT_EQ(responseOf(transact(op::GetObject, {TransferObjectHandle})), rc::InvalidObjectHandle);
}

} // namespace
