// What changes the camera: deletes of one object and of many, favourites over both rating requests, the storages
// and their option, formatting the SD card and the clock, each judged by what the camera received and kept.

#include "DownloadRig.h"

#include "simcam/Codes.h"
#include "simcam/MediaChangeOperations.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::EventType;
using libkavro::ProgressUpdateStatus;
using libkavro::ResultCode;

// The tests rely on both halves of a storage id. 0x0002 in the upper half with a nonzero lower
// half is reported as the SD card, while a lower half of zero, as in UnavailableCf, marks a
// storage that is left out of the answers.
constexpr uint32_t SdCard = 0x00020001;
constexpr uint32_t Internal = 0x00050001;
constexpr uint32_t UnavailableCf = 0x00010000;

// The name comes from the handle's low 16 bits in decimal, and a low hex digit of 1 makes it a
// DNG. A handle ending in 0x0011 gives "F17.DNG", one ending in 0x0022 gives "F34.JPG". Handles
// that differ only in their upper half therefore share a name.
simcam::ObjectEntry file(uint32_t handle, uint32_t storageId = 0x00010001,
                         std::vector<simcam::ObjectProperty> extra = {}) {
    auto entry = cameraFile(handle, "F" + std::to_string(handle & 0xFFFF) + ((handle & 0xF) == 1 ? ".DNG" : ".JPG"),
                            ShotDate, 4096, std::move(extra));
    // Set afterwards because cameraFile takes no storage. The format tests depend on it to tell
    // which files go with the card.
    entry.storageId = storageId;
    return entry;
}

// Sets the id alone. The other fields keep the simulator's defaults, so a test can tell storages
// apart only by id.
simcam::StorageInfo storage(uint32_t id) {
    simcam::StorageInfo info;
    info.id = id;
    return info;
}

// The parameters of every command of `code` the camera received, in order.
std::vector<std::vector<uint32_t>> commandsOf(simcam::Camera& camera, uint16_t code) {
    std::vector<std::vector<uint32_t>> commands;
    // In PTP a command and its data phase carry the same operation code, so the container type has
    // to be checked too. Otherwise a request with data would be listed twice.
    for (const auto& container : camera.received())
        if (container.type == simcam::ContainerType::COMMAND && container.code == code)
            commands.push_back(container.params());
    return commands;
}

// The data-out payloads of the operation `code`, in order.
std::vector<std::vector<uint8_t>> dataOf(simcam::Camera& camera, uint16_t code) {
    std::vector<std::vector<uint8_t>> payloads;
    // The counterpart of commandsOf. A test pairs the two to check both the parameters and the
    // bytes of one request.
    for (const auto& container : camera.received())
        if (container.type == simcam::ContainerType::DATA && container.code == code)
            payloads.push_back(container.payload);
    return payloads;
}

// Leaves out the closing update, which has another status. Two deletes that work thus give {50,
// 100} here, and the final SUCCESS with its own 100 is checked separately.
std::vector<uint16_t> progressOf(const ProgressRecorder& recorder) {
    std::vector<uint16_t> reports;
    for (const auto& update : recorder.updates())
        if (update.status == ProgressUpdateStatus::IN_PROGRESS && update.progress) reports.push_back(*update.progress);
    return reports;
}

// A rig on the network road whose camera also knows the changing operations. They are registered
// in the constructor, before a test can call connect(). With vendorRating false the library is
// expected to rate through SetObjectPropValue instead of KASetObjectPropRating.
struct ChangesRig : DownloadRig {
    explicit ChangesRig(bool vendorRating = true) : DownloadRig(Road::NETWORK) {
        simcam::registerMediaChangeOperations(camera(), vendorRating);
    }
};

// Runs deleteMediaObjects against a new camera per case and compares four things: the progress
// reports, the one closing update, the number of DeleteObject commands and what is left in the
// catalogue.
TEST(MediaChanges, DeletingManyReportsWholeObjectsAndFailsWhenOneStays) {
    struct Case {
        const char* name;
        std::vector<uint32_t> objects; // object ids; 0x77 is never on the camera
        std::optional<simcam::Fault> fault;
        // Percentages after each object that was deleted, over the objects the catalogue knows.
        // With 0x77 unknown and two known the steps are 50 and 100, not 33, 66 and 100. With three
        // known and the second refused, one of three gives 33 and nothing follows.
        std::vector<uint16_t> reports;
        ProgressUpdateStatus final;
        // Counts commands sent, a refused one included. In the last case it is 2: the first works,
        // the second is refused and the third object is not tried.
        size_t deletes;
        std::vector<uint32_t> removed;
    };
    simcam::Fault secondFails = simcam::Fault::respond(0x2002);
    // Lets one DeleteObject through, so 0x11 is deleted and 0x12 meets the refusal.
    secondFails.passFirst = 1;
    const std::vector<Case> cases{
        {"an empty list", {}, std::nullopt, {}, ProgressUpdateStatus::SUCCESS, 0, {}},
        {"one unknown, two known",
         {0x77, 0x11, 0x12},
         std::nullopt,
         {50, 100},
         ProgressUpdateStatus::SUCCESS,
         2,
         {0x11, 0x12}},
        {"the second of three refused", {0x11, 0x12, 0x13}, secondFails, {33}, ProgressUpdateStatus::ERROR, 2, {0x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesRig rig;
        // The camera holds the same three objects in each case, whatever the case deletes, so
        // objects outside the list exist too.
        for (const uint32_t object : {0x11u, 0x12u, 0x13u}) rig.add(file(vendorHandle(object, 2)));
        ASSERT_TRUE(rig.connect());
        if (c.fault) rig.camera().injectFault(simcam::op::DeleteObject, *c.fault);
        std::vector<std::string> ids;
        for (const uint32_t object : c.objects) ids.push_back(idOf(object));
        const auto recorder = std::make_shared<ProgressRecorder>();
        const auto task = rig.media()->deleteMediaObjects(ids, libkavro::Priority::NORMAL, recorder);
        // An empty list has nothing to queue: there is no task, and the closing update must
        // already be there when the call returns, which is why it is counted before the wait
        // below.
        if (c.objects.empty()) {
            EXPECT_EQ(task, nullptr);
            EXPECT_EQ(recorder->finalUpdates().size(), 1u) << "answered at once";
        }
        ASSERT_TRUE(waitUntil([&] { return !recorder->finalUpdates().empty(); }));
        const auto final = recorder->finalUpdates();
        // Stops here on a second closing update, and guards the front() calls that follow.
        ASSERT_EQ(final.size(), 1u);
        EXPECT_EQ(final.front().status, c.final);
        if (c.final == ProgressUpdateStatus::SUCCESS) {
            EXPECT_EQ(final.front().progress, uint16_t{100});
        } else {
            EXPECT_EQ(final.front().code, ResultCode::OPERATION_FAILED);
        }
        EXPECT_EQ(progressOf(*recorder), c.reports);
        EXPECT_EQ(rig.commandCount(simcam::op::DeleteObject), c.deletes);
        // The catalogue changes when the camera's event arrives, which may be after the closing
        // update, so the check waits instead of looking once.
        for (const uint32_t object : c.removed) {
            EXPECT_TRUE(waitUntil([&] { return rig.media()->getObjectInfo(idOf(object)) == nullptr; }))
                << "the camera's event removes " << idOf(object);
        }
        if (c.fault) {
            EXPECT_NE(rig.media()->getObjectInfo(idOf(0x12)), nullptr) << "the refused object stays";
        }
    }
}

// One object id here covers four handles on the camera. The call must send one DeleteObject for
// each, yet the listener hears of a single removed object.
TEST(MediaChanges, DeletingOneObjectSendsEveryCopyInHandleOrderAndTheEventsRemoveIt) {
    ChangesRig rig;
    // Listed out of numeric order on purpose: a library that deleted in the order the camera lists
    // them would fail the comparison with the sorted handles.
    const std::vector<uint32_t> handles{vendorHandle(0x12, 2, 0x8), vendorHandle(0x12, 1, 0x4),
                                        vendorHandle(0x12, 2, 0x4), vendorHandle(0x12, 1, 0x8)};
    for (const uint32_t handle : handles) rig.add(file(handle));
    // A neighbour with another object id, which must still be in the catalogue at the end.
    rig.add(file(vendorHandle(0x13, 2)));
    ASSERT_TRUE(rig.connect());

    const auto unknown = std::make_shared<ResultWaiter>();
    // An id the catalogue does not hold is answered inside the call: no task is returned, and the
    // count is checked before wait() could hide a late answer.
    EXPECT_EQ(rig.media()->deleteMediaObjectFile(idOf(0x77), libkavro::Priority::NORMAL, unknown), nullptr);
    ASSERT_EQ(unknown->count(), 1u);
    EXPECT_EQ(unknown->wait()->code, ResultCode::DOES_NOT_EXIST);

    const auto waiter = std::make_shared<ResultWaiter>();
    EXPECT_NE(rig.media()->deleteMediaObjectFile(idOf(0x12), libkavro::Priority::NORMAL, waiter), nullptr);
    const auto result = waiter->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ResultCode::SUCCESS);
    // Sorts a copy and builds the expected commands from it, so the expectation holds whatever bit
    // layout vendorHandle uses.
    auto sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::vector<uint32_t>> expected;
    for (const uint32_t handle : sorted) expected.push_back({handle});
    EXPECT_EQ(commandsOf(rig.camera(), simcam::op::DeleteObject), expected);
    ASSERT_TRUE(waitUntil([&] { return rig.media()->getObjectInfo(idOf(0x12)) == nullptr; }));
    // Waits for the first event before comparing, since the event arrives on its own time. The
    // comparison with a one-element list then also catches an event sent per copy.
    ASSERT_TRUE(waitUntil([&] { return !rig.events->messagesOf(EventType::OBJECT_REMOVED).empty(); }));
    EXPECT_EQ(rig.events->messagesOf(EventType::OBJECT_REMOVED), std::vector<std::string>{idOf(0x12)});
    EXPECT_NE(rig.media()->getObjectInfo(idOf(0x13)), nullptr);
    EXPECT_EQ(waiter->count(), 1u);
}

// Marks one object that has a DNG and a JPG, over both rating requests. The request goes out even
// when the rating is already right; the event goes out only when the value differs from before.
TEST(MediaChanges, AFavouriteTakesTheCamerasRatingRequestAndAnnouncesOnlyAChange) {
    struct Case {
        const char* name;
        bool vendorRating;
        // Whether both records start with a rating of 1.
        bool rated;
        bool mark;
        // Whether RATING_CHANGED is expected. Marking an object that is already rated still
        // succeeds and still sends the command, but announces nothing.
        bool changed;
    };
    const std::vector<Case> cases{
        {"vendor, unrated, marked", true, false, true, true},
        {"vendor, rated, marked again", true, true, true, false},
        {"standard, unrated, marked", false, false, true, true},
        {"standard, rated, cleared", false, true, false, true},
    };
    const uint32_t dng = vendorHandle(0x21, 1);
    const uint32_t jpg = vendorHandle(0x21, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesRig rig(c.vendorRating);
        std::vector<simcam::ObjectProperty> rating;
        if (c.rated) rating.push_back(u16Property(RatingProperty, 1));
        // DNG and JPG get the same rating, so the object starts as a clear favourite or a clear
        // non-favourite.
        rig.add(file(dng, 0x00010001, rating));
        rig.add(file(jpg, 0x00010001, rating));
        ASSERT_TRUE(rig.connect());
        const std::string id = idOf(0x21);

        const auto waiter = std::make_shared<ResultWaiter>();
        rig.media()->markMediaObjectAsFavorite(c.mark, id, libkavro::Priority::NORMAL, waiter);
        const auto result = waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, ResultCode::SUCCESS);
        const uint32_t value = c.mark ? 1 : 0;
        // The two requests are shaped differently. The vendor one has the value as its sole
        // parameter and both handles in the data phase, DNG first. The standard one names the JPG
        // handle and the property in the command and sends the value as two little-endian bytes,
        // so 1 becomes {1, 0}.
        if (c.vendorRating) {
            EXPECT_EQ(commandsOf(rig.camera(), simcam::vop::KASetObjectPropRating),
                      (std::vector<std::vector<uint32_t>>{{value}}));
            EXPECT_EQ(dataOf(rig.camera(), simcam::vop::KASetObjectPropRating),
                      (std::vector<std::vector<uint8_t>>{libkavro::buildDataArrayPayload({dng, jpg})}));
            // Guards against both requests going out for one change.
            EXPECT_EQ(rig.commandCount(simcam::vop::SetObjectPropValue), 0u);
        } else {
            EXPECT_EQ(commandsOf(rig.camera(), simcam::vop::SetObjectPropValue),
                      (std::vector<std::vector<uint32_t>>{{jpg, RatingProperty}}));
            EXPECT_EQ(dataOf(rig.camera(), simcam::vop::SetObjectPropValue),
                      (std::vector<std::vector<uint8_t>>{{static_cast<uint8_t>(value), 0}}));
        }
        // By the time the answer is heard the catalogue must already show the new state, without
        // another question to the camera.
        EXPECT_EQ(rig.media()->getObjectInfo(id)->favorite, std::optional<bool>(c.mark));
        // The event goes out before the answer, through the listener's line.
        if (c.changed) {
            EXPECT_TRUE(waitUntil([&] { return !rig.events->messagesOf(EventType::RATING_CHANGED).empty(); }));
        }
        // Empties the queue before the exact comparison, so that an event sent by mistake has had
        // its chance to arrive. The list also rejects a duplicate.
        rig.drainQueue();
        EXPECT_EQ(rig.events->messagesOf(EventType::RATING_CHANGED),
                  c.changed ? std::vector<std::string>{id} : std::vector<std::string>{});
    }
}

// Rating needs a JPG record to act on. Without one the answer is DOES_NOT_EXIST and the rating
// request stays unsent, the same code that an unknown id gets.
TEST(MediaChanges, AnObjectWithoutAJpgRecordCannotBeRated) {
    ChangesRig rig;
    rig.add(file(vendorHandle(0x31, 9)));
    ASSERT_TRUE(rig.connect());
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.media()->markMediaObjectAsFavorite(true, idOf(0x31), libkavro::Priority::NORMAL, waiter);
    const auto result = waiter->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ResultCode::DOES_NOT_EXIST);
    EXPECT_EQ(rig.commandCount(simcam::vop::KASetObjectPropRating), 0u);

    const auto unknown = std::make_shared<ResultWaiter>();
    // For an unknown id the refusal comes inside the call, so no task is returned and the waiter
    // is already answered.
    EXPECT_EQ(rig.media()->markMediaObjectAsFavorite(true, idOf(0x77), libkavro::Priority::NORMAL, unknown), nullptr);
    EXPECT_EQ(unknown->count(), 1u);
    EXPECT_EQ(unknown->wait()->code, ResultCode::DOES_NOT_EXIST);
}

// Checks two things in one answer: which storages are listed, and how the option property is read
// when its value is known, unknown, of the wrong width or absent.
TEST(MediaChanges, StoragesAreTheAvailableKnownOnesWithTheirOption) {
    struct Case {
        const char* name;
        // The value the camera holds, or none if it lacks the property. The width counts: 3 as
        // four bytes is PTP_SD1_PLUS_SD2, while 3 as two bytes is UNKNOWN. A camera without the
        // property gives NOT_SUPPORTED instead.
        std::optional<simcam::PtpValue> option;
        libkavro::StorageOption expected;
    };
    const std::vector<Case> cases{
        {"3", simcam::PtpValue::u32(3), libkavro::StorageOption::PTP_SD1_PLUS_SD2},
        {"12", simcam::PtpValue::u32(12), libkavro::StorageOption::UNKNOWN},
        {"two bytes", simcam::PtpValue::u16(3), libkavro::StorageOption::UNKNOWN},
        {"none", std::nullopt, libkavro::StorageOption::NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesRig rig;
        // Three storages go in and two are expected back, in this order, because UnavailableCf has
        // a lower half of zero.
        for (const uint32_t id : {SdCard, Internal, UnavailableCf}) rig.camera().addStorage(storage(id));
        if (c.option) {
            simcam::PropertyDesc property;
            property.code = 0xD017;
            property.writable = false;
            property.factoryDefault = *c.option;
            property.current = *c.option;
            rig.camera().addProperty(property);
        }
        ASSERT_TRUE(rig.connect());
        const auto waiter = std::make_shared<ResultWaiter>();
        EXPECT_NE(rig.media()->getStorageInfo(libkavro::Priority::NORMAL, waiter), nullptr);
        const auto result = waiter->wait();
        // Checks the whole chain of optional parts first, as the comparison below dereferences it.
        ASSERT_TRUE(result && result->payload && result->payload->storageInfo);
        EXPECT_EQ(result->code, ResultCode::SUCCESS);
        const libkavro::StorageInfo expected{{libkavro::CameraStorage::SD_CARD, libkavro::CameraStorage::INTERNAL},
                                             c.expected};
        EXPECT_EQ(*result->payload->storageInfo, expected);
        rig.drainQueue();
        EXPECT_EQ(waiter->count(), 1u);
    }
}

// A storage list that ends early must be rejected as a whole. Using the id that did arrive could
// format a card on the strength of a broken answer.
TEST(MediaChanges, AMalformedStorageArrayIsNoAnswerAndFormatsNothing) {
    ChangesRig rig;
    for (const uint32_t id : {SdCard, Internal, UnavailableCf}) rig.camera().addStorage(storage(id));
    ASSERT_TRUE(rig.connect());
    simcam::Fault cut;
    // Four bytes of count and four of the first id make 8; the complete array of three would take
    // 16.
    cut.truncateDataTo = 8; // the count says 3, one id follows
    // Two, because getStorageInfo and formatStore ask for the ids separately and both must meet
    // the cut answer.
    cut.times = 2;
    rig.camera().injectFault(simcam::op::GetStorageIDs, cut);
    const auto info = std::make_shared<ResultWaiter>();
    rig.media()->getStorageInfo(libkavro::Priority::NORMAL, info);
    ASSERT_TRUE(info->wait());
    EXPECT_EQ(info->wait()->code, ResultCode::OPERATION_FAILED);
    const auto format = std::make_shared<ResultWaiter>();
    rig.media()->formatStore(libkavro::Priority::NORMAL, format);
    ASSERT_TRUE(format->wait());
    EXPECT_EQ(format->wait()->code, ResultCode::OPERATION_FAILED);
    EXPECT_EQ(rig.commandCount(simcam::op::FormatStore), 0u);
}

// Formatting may take far longer than other requests, so its answer is awaited beyond the receive
// and keep-alive limits. The test also checks that one storage is formatted and that the
// connection still works afterwards.
TEST(MediaChanges, FormattingTakesTheFirstSdCardOnlyAndOutwaitsTheUsualTimeouts) {
    ChangesRig rig;
    // The usual waits short, so that an answer slower than them needs no long test.
    rig.dependencies().timing.receiveTimeout = std::chrono::seconds(2);
    // Both limits are set before connect() and are 2 s, while the format below takes 3 s, so it
    // overruns each by a full second.
    rig.dependencies().timing.keepAliveTimeout = std::chrono::seconds(2);
    // The unavailable storage comes first, so taking simply the first id in the list would pick
    // the wrong one.
    for (const uint32_t id : {UnavailableCf, SdCard, Internal}) rig.camera().addStorage(storage(id));
    rig.add(file(vendorHandle(0x41, 2), SdCard));
    // A file on the internal storage, which the format must leave on the camera even though the
    // catalogue is emptied.
    rig.add(file(vendorHandle(0x42, 2, 0xC), Internal));
    ASSERT_TRUE(rig.connect());
    simcam::Fault slow;
    slow.delay = std::chrono::seconds(3);
    rig.camera().injectFault(simcam::op::FormatStore, slow);

    const auto waiter = std::make_shared<ResultWaiter>();
    EXPECT_NE(rig.media()->formatStore(libkavro::Priority::NORMAL, waiter), nullptr);
    const auto result = waiter->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ResultCode::SUCCESS);
    EXPECT_EQ(commandsOf(rig.camera(), simcam::op::FormatStore), (std::vector<std::vector<uint32_t>>{{SdCard, 3}}));
    EXPECT_TRUE(rig.media()->getAllMediaObjectIds().empty()) << "a format empties the catalogue";
    EXPECT_EQ(rig.camera().snapshot().objects.size(), 1u) << "only the SD card was formatted";
    EXPECT_TRUE(waitUntil([&] { return rig.events->messagesOf(EventType::STORAGE_CHANGED).size() == 1; }));

    // A second request over the same connection: it could not succeed if the 3 s wait had made the
    // library give the camera up.
    const auto after = std::make_shared<ResultWaiter>();
    rig.media()->getStorageInfo(libkavro::Priority::NORMAL, after);
    ASSERT_TRUE(after->wait());
    EXPECT_EQ(after->wait()->code, ResultCode::SUCCESS) << "the connection outlived the slow answer";
}

// Two ways for a format to fail: it is not sent at all, or the camera refuses it. Either way the
// catalogue keeps its file and no STORAGE_CHANGED is sent.
TEST(MediaChanges, AFormatThatCannotFindOrFormatTheSdCardChangesNothing) {
    struct Case {
        const char* name;
        std::vector<uint32_t> storages;
        bool refused;
        // Set only where the library itself gives the reason; a refusal by the camera comes
        // without a text.
        std::optional<std::string> message;
        size_t formats;
    };
    // 0x00020000 has the SD card's upper half but a lower half of zero, so it does not count as a
    // card that can be formatted.
    const std::vector<Case> cases{
        {"no SD card", {Internal, 0x00020000}, false, "Format storage failed: SD card not found", 0},
        {"refused", {SdCard}, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesRig rig;
        for (const uint32_t id : c.storages) rig.camera().addStorage(storage(id));
        rig.add(file(vendorHandle(0x41, 2), c.storages.front()));
        ASSERT_TRUE(rig.connect());
        if (c.refused) rig.camera().injectFault(simcam::op::FormatStore, simcam::Fault::respond(0x2002));
        const auto waiter = std::make_shared<ResultWaiter>();
        rig.media()->formatStore(libkavro::Priority::NORMAL, waiter);
        const auto result = waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, ResultCode::OPERATION_FAILED);
        EXPECT_EQ(result->message, c.message);
        EXPECT_EQ(rig.commandCount(simcam::op::FormatStore), c.formats);
        // The checks after this expect something not to have happened, so whatever is still queued
        // has to run first.
        rig.drainQueue();
        EXPECT_EQ(rig.media()->getAllMediaObjectIds().size(), 1u);
        EXPECT_TRUE(rig.events->messagesOf(EventType::STORAGE_CHANGED).empty());
        EXPECT_EQ(waiter->count(), 1u);
    }
}

// The clock text as the camera reads it: a count, then that many UTF-16LE characters.
std::string clockText(const std::vector<uint8_t>& bytes) {
    std::string text;
    if (bytes.empty()) return text;
    // The second condition asks for a character's high byte, at index 2 + 2i, before its low byte
    // is read, so a count larger than the payload cannot read past the end. Only the low byte is
    // kept, which is enough for digits, signs and the T. Bytes after the counted text are ignored,
    // such as the daylight saving flag.
    for (size_t i = 0; i < bytes[0] && 2 + 2 * i < bytes.size(); ++i)
        text.push_back(static_cast<char>(bytes[1 + 2 * i]));
    return text;
}

// Compares the text with what the system's date prints for the same second in UTC. The offset is
// appended and does not move the digits: 1:30 adds "+0130" and leaves the hour alone.
TEST(MediaChanges, TheClockGoesOutAsDateSaysAndATimeBefore1970IsRefused) {
    ChangesRig rig;
    ASSERT_TRUE(rig.connect());
    const int64_t seconds = 1718012345;
    libkavro::DateTimeData time;
    time.dateTime = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    time.timeZoneOffset = {1, 30, false};
    time.daylightSaving = true;
    const auto waiter = std::make_shared<ResultWaiter>();
    EXPECT_NE(rig.media()->setDateTime(time, libkavro::Priority::NORMAL, waiter), nullptr);
    ASSERT_TRUE(waiter->wait());
    EXPECT_EQ(waiter->wait()->code, ResultCode::SUCCESS);
    // The payload as the camera stored it. at() throws if the request never arrived, which fails
    // the test.
    const auto kept = rig.camera().snapshot().vendorData.at(simcam::vop::KASetDateTime);
    EXPECT_EQ(clockText(kept),
              commandOutputLine("date -u -d @" + std::to_string(seconds) + " +%Y%m%dT%H%M%S") + "+0130");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 1) << "daylight saving";

    // Forgets the successful request, so the final count covers the refused one alone.
    rig.camera().clearLog();
    // One second before the epoch, 1969-12-31 23:59:59 UTC, is the nearest refused time in whole
    // seconds.
    time.dateTime = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
    const auto refused = std::make_shared<ResultWaiter>();
    EXPECT_EQ(rig.media()->setDateTime(time, libkavro::Priority::NORMAL, refused), nullptr);
    ASSERT_EQ(refused->count(), 1u);
    EXPECT_EQ(refused->wait()->code, ResultCode::INVALID_PARAMETER);
    rig.drainQueue();
    EXPECT_EQ(rig.commandCount(simcam::vop::KASetDateTime), 0u);
}

// An offset the text cannot carry is refused before anything is sent; any two-digit one goes out as given.
TEST(MediaChanges, TheClockOffsetMustFitItsText) {
    struct Case {
        libkavro::TimeZoneOffset offset;
        std::string sent; // the offset as the camera reads it; empty: refused, nothing sent
    };
    // The limit is two digits per field, not the range of a real clock: 99 minutes pass and 100 do
    // not. A negative zero keeps its sign and goes out as "-0000", while a field of -1 is refused.
    const std::vector<Case> cases{
        {{99, 59, false}, "+9959"}, {{99, 59, true}, "-9959"}, {{0, 0, true}, "-0000"},
        {{100, 0, false}, ""},      {{127, 0, true}, ""},      {{99, 99, false}, "+9999"},
        {{0, 75, false}, "+0075"},  {{0, 100, false}, ""},     {{-1, 0, false}, ""},
    };
    ChangesRig rig;
    ASSERT_TRUE(rig.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.offset.hours} << ":" << int{c.offset.minutes} << c.offset.negative);
        // The cases share one connection, so the log is emptied to count this case's requests
        // alone.
        rig.camera().clearLog();
        libkavro::DateTimeData time;
        time.dateTime = std::chrono::system_clock::time_point(std::chrono::seconds(1718012345));
        time.timeZoneOffset = c.offset;
        const auto waiter = std::make_shared<ResultWaiter>();
        const auto task = rig.media()->setDateTime(time, libkavro::Priority::NORMAL, waiter);
        ASSERT_TRUE(waiter->wait());
        EXPECT_EQ(waiter->count(), 1u);
        EXPECT_EQ(waiter->wait()->code, c.sent.empty() ? ResultCode::INVALID_PARAMETER : ResultCode::SUCCESS);
        // A refused offset must leave no request behind, not even one still waiting in the queue.
        rig.drainQueue();
        const auto payloads = dataOf(rig.camera(), simcam::vop::KASetDateTime);
        if (c.sent.empty()) {
            EXPECT_EQ(task, nullptr);
            EXPECT_EQ(rig.commandCount(simcam::vop::KASetDateTime), 0u);
        } else {
            ASSERT_EQ(payloads.size(), 1u);
            // The time is the same in each case, so the first 15 characters stay fixed and only
            // the five of the offset vary.
            EXPECT_EQ(clockText(payloads[0]), "20240610T093905" + c.sent);
        }
    }
}

} // namespace
} // namespace kavro_test
