// The catalogue following the camera's object events on the network road: new captures, removed handles, changed
// ratings and a changed storage, as the event channel of the real connect delivers them.

#include "CatalogueRig.h"

#include "connection/InfoService.h"
#include "media/MediaObjectFiles.h"
#include "media/ObjectHandles.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::EventType;
using libkavro::FileFormat;
using libkavro::ResultCode;
using namespace std::chrono_literals;

constexpr uint16_t ObjectPropChanged = 0xC801;
constexpr uint16_t StoreAdded = 0x4004;
constexpr uint32_t Rating = 0xDC8A;

using Seen = std::pair<EventType, std::string>;

// The catalogue's events in the order they arrived; a test waits until a given number has come.
class CatalogueEvents : public libkavro::EventListener {
public:
    void onEvent(const libkavro::Event& event) override {
        static const std::vector<EventType> kept{EventType::IMAGE_CAPTURED, EventType::OBJECT_ADDED,
                                                 EventType::OBJECT_REMOVED, EventType::OBJECT_CHANGED,
                                                 EventType::RATING_CHANGED, EventType::STORAGE_CHANGED};
        if (std::find(kept.begin(), kept.end(), event.type) == kept.end()) return;
        {
            std::lock_guard lock(_mutex);
            _seen.emplace_back(event.type, event.message.value_or(""));
        }
        _arrived.notify_all();
    }
    // The first `count` events, once they have come (all that came when they do not within the limit).
    std::vector<Seen> waitFor(size_t count) {
        std::unique_lock lock(_mutex);
        _arrived.wait_for(lock, 20s, [&] { return _seen.size() >= count; });
        return {_seen.begin(), _seen.begin() + static_cast<std::ptrdiff_t>(std::min(count, _seen.size()))};
    }
    std::vector<Seen> all() {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    std::mutex _mutex; // guards `_seen`; a leaf lock
    std::condition_variable _arrived;
    std::vector<Seen> _seen;
};

// Returns once the queue has run dry and every completion has ended, twice: the loads' continuations run on
// completion threads after the queue's tasks, and a read or catch-up they queue runs in the second pass.
void settle(CatalogueRig& rig) {
    for (int pass = 0; pass < 2; ++pass) {
        const auto drained = std::make_shared<ResultWaiter>();
        rig.connection->getQueueService()->executeCoroutine(
            []() -> libkavro::Coroutine<libkavro::Result> { co_return libkavro::Result(ResultCode::SUCCESS); }(),
            drained, libkavro::Priority::BACKGROUND);
        ASSERT_TRUE(drained->wait());
        libkavro::CompletionRegistry::completions().waitUntilIdle();
    }
}

TEST(CatalogueEvents, ACaptureIsAnnouncedOnceByTheFileThatCompletesIt) {
    struct Case {
        int32_t fileFormat; // the camera's setting: 0 DNG, 1 DNG plus JPG
        std::vector<uint32_t> handles;
    };
    const std::vector<Case> cases{
        {1, {vendorHandle(7, 1), vendorHandle(7, 2)}},
        {0, {vendorHandle(7, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileFormat);
        CatalogueRig rig;
        addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, c.fileFormat));
        const auto events = std::make_shared<CatalogueEvents>();
        ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
        for (const uint32_t handle : c.handles) {
            const bool dng = (handle & 0xF) == 1;
            rig.add(cameraFile(handle, dng ? "L1000007.DNG" : "L1000007.JPG", "20240101T101010.0", dng ? 900 : 500));
            rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {handle});
        }
        // The files were asked for one by one, each as the standard property list of its handle.
        const auto asked = [&] {
            size_t count = 0;
            for (const auto& container : rig.net.camera->received()) {
                if (container.type == simcam::ContainerType::COMMAND &&
                    container.code == simcam::vop::GetObjectPropList)
                    ++count;
            }
            return count;
        };
        ASSERT_TRUE(waitUntil([&] { return asked() == c.handles.size(); }));
        // Once every load has ended, a marker fired after their events comes after every event of every load: an
        // announcement by the first file of a pair would show.
        settle(rig);
        rig.connection->fireEvent(EventType::STORAGE_CHANGED);
        EXPECT_EQ(events->waitFor(3), (std::vector<Seen>{{EventType::IMAGE_CAPTURED, ""},
                                                         {EventType::OBJECT_ADDED, "0x7"},
                                                         {EventType::STORAGE_CHANGED, ""}}));
        EXPECT_EQ(events->all().size(), 3u);
        EXPECT_EQ(asked(), c.handles.size());
        const auto object = rig.object("0x7");
        ASSERT_TRUE(object);
        EXPECT_EQ(object->name, "L1000007");
        EXPECT_TRUE(libkavro::isObjectInfoInitialized(*object));
    }
}

// Handles the camera does not have leave nothing behind, and a handle announced again is not listed twice.
TEST(CatalogueEvents, OnlyObjectsTheCameraHasAreCataloguedEachLocationOnce) {
    CatalogueRig rig;
    addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 0));
    const uint32_t real = vendorHandle(7, 2);
    rig.add(cameraFile(real, "L1000007.JPG", "20240101T101010.0", 500));
    const auto events = std::make_shared<CatalogueEvents>();
    ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
    for (uint32_t i = 0; i < 50; ++i) {
        rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {vendorHandle(0x100 + i, 2)});
        rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {real});
    }
    // Events are handled in order: once the last one's object is announced and the queue has run dry, every
    // earlier load has ended.
    const uint32_t marker = vendorHandle(8, 2);
    rig.add(cameraFile(marker, "L1000008.JPG", "20240101T101011.0", 500));
    rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {marker});
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = events->all();
        return std::find(seen.begin(), seen.end(), Seen(EventType::OBJECT_ADDED, "0x8")) != seen.end();
    }));
    settle(rig);
    auto ids = rig.media()->getAllMediaObjectIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"0x7", "0x8"}));
    const auto object = rig.object("0x7");
    ASSERT_TRUE(object);
    for (const auto& file : object->files) EXPECT_EQ(file.locations.size(), 1u) << static_cast<int>(file.format);
}

// A flood of ObjectAdded while the first read waits on the camera: one read per handle, a bounded number of new
// handles read at once (the rest left to the catch-up with the camera's handle list), so the queue and the
// catalogue stay bounded; afterwards nothing of the missing handles is left, and the disconnect is not held by the
// flood.
TEST(CatalogueEvents, AFloodOfObjectAddedKeepsOneReadPerHandleAndABoundedCatalogue) {
    constexpr uint32_t Events = 2000;
    constexpr size_t Bound = libkavro::IPPTMediaServiceImpl::MaxPendingObjectReads;
    struct Case {
        const char* name;
        bool newHandlePerEvent;
        size_t tasksAtMost;     // queued while the first read is held
        size_t catalogueAtMost; // objects held meanwhile, the real one included
        size_t reads;           // in all: the first, and the one its handle's later events ask for once
    };
    const std::vector<Case> cases{
        {"one missing handle", false, 2, 2, 2},
        {"a new missing handle per event", true, Bound + 1, Bound + 1, Bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueRig rig;
        addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 0));
        rig.add(cameraFile(vendorHandle(7, 2), "L1000007.JPG", "20240101T101010.0", 500));
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.net.camera->injectFault(simcam::vop::GetObjectPropList, held);
        const auto queued = [&] {
            size_t tasks = 0;
            for (const auto priority :
                 {libkavro::Priority::REAL_TIME, libkavro::Priority::HIGH, libkavro::Priority::NORMAL,
                  libkavro::Priority::LOW, libkavro::Priority::BACKGROUND})
                tasks += rig.connection->getQueueService()->getQHandler()->countTasksByPriority(priority);
            return tasks;
        };
        rig.media()->handleObjectAddedEvent(vendorHandle(0x100, 2));
        ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
        for (uint32_t i = 1; i < Events; ++i)
            rig.media()->handleObjectAddedEvent(vendorHandle(0x100 + (c.newHandlePerEvent ? i : 0), 2));
        EXPECT_LE(queued(), c.tasksAtMost);
        EXPECT_LE(rig.media()->getAllMediaObjectIds().size(), c.catalogueAtMost);
        gate->open();
        // The reads are background work, as the marker is: it runs after the last of them, once that was asked.
        const auto reads = [&] {
            const auto received = rig.net.camera->received();
            return std::count_if(received.begin(), received.end(), [](const simcam::Container& container) {
                return container.type == simcam::ContainerType::COMMAND &&
                       container.code == simcam::vop::GetObjectPropList;
            });
        };
        ASSERT_TRUE(waitUntil([&] { return static_cast<size_t>(reads()) >= c.reads; })) << reads() << " reads";
        settle(rig);
        EXPECT_EQ(static_cast<size_t>(reads()), c.reads);
        EXPECT_EQ(rig.media()->getAllMediaObjectIds(), std::vector<std::string>{"0x7"});
        const auto start = std::chrono::steady_clock::now();
        rig.connection->disconnect(libkavro::DisconnectMethod::NORMAL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        rig.connection.reset();
    }
}

// A burst of captures while the camera is slow to describe them (the first read held until the whole burst has
// come): past the bound on reads nothing is lost, every capture reaches the catalogue and is told once, also when
// the camera announces each twice; and a user's read, asked during the burst, goes before the catalogue's reads.
TEST(CatalogueEvents, ABurstOfCapturesIsCataloguedAndToldOnceAndTheUserGoesFirst) {
    constexpr size_t Bound = libkavro::IPPTMediaServiceImpl::MaxPendingObjectReads;
    struct Case {
        const char* name;
        uint32_t captures;
        unsigned announced; // ObjectAdded events per capture
    };
    const std::vector<Case> cases{
        {"within the bound", Bound / 2, 1},
        {"past the bound", 2 * Bound + 50, 1},
        {"past the bound, each announced twice", 2 * Bound + 50, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueRig rig;
        addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 0));
        addProperty(*rig.net.camera, 0x5001, simcam::PtpValue::u8(64)); // the battery the user reads
        const uint32_t marker = vendorHandle(7, 2);
        rig.add(cameraFile(marker, "L1000007.JPG", "20240101T101010.0", 500));
        const auto events = std::make_shared<CatalogueEvents>();
        ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
        rig.net.camera->clearLog();

        simcam::Fault held;
        held.gate = std::make_shared<simcam::Gate>();
        rig.net.camera->injectFault(simcam::vop::GetObjectPropList, held);
        std::vector<std::string> captured;
        for (uint32_t i = 0; i < c.captures; ++i) {
            const uint32_t handle = vendorHandle(0x100 + i, 2);
            rig.add(cameraFile(handle, "C.JPG", "20240101T101011.0", 500));
            for (unsigned n = 0; n < c.announced; ++n) rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {handle});
            captured.push_back(libkavro::getObjectIdFromHandleAsString(handle));
        }
        // Events are handled in order: once the marker's removal is told, the whole burst has been.
        rig.net.camera->update([marker](simcam::CameraState& state) { state.objects.erase(marker); });
        rig.net.camera->raiseEvent(simcam::ev::ObjectRemoved, {marker});
        ASSERT_TRUE(waitUntil([&] {
            const auto seen = events->all();
            return std::find(seen.begin(), seen.end(), Seen(EventType::OBJECT_REMOVED, "0x7")) != seen.end();
        }));
        ASSERT_TRUE(held.gate->waitUntilReached(WaitLimit));

        const auto level = std::make_shared<ResultWaiter>();
        ASSERT_TRUE(rig.connection->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL,
                                                              libkavro::Priority::NORMAL, level));
        held.gate->open();
        ASSERT_TRUE(level->wait());
        EXPECT_EQ(level->wait()->code, ResultCode::SUCCESS);
        // Judged in the camera's answers, not in time: the user waits for the read in flight, not for the burst.
        size_t readsBefore = 0;
        for (const auto& container : rig.net.camera->received()) {
            if (container.type != simcam::ContainerType::COMMAND) continue;
            if (container.code == simcam::op::GetDevicePropValue) break;
            if (container.code == simcam::vop::GetObjectPropList) ++readsBefore;
        }
        EXPECT_LE(readsBefore, 2u) << "object reads the camera answered before the user's";

        const auto told = [&](EventType type) {
            std::vector<std::string> ids;
            for (const auto& [seenType, id] : events->all()) {
                if (seenType == type) ids.push_back(id);
            }
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        const bool all = waitUntil([&] { return told(EventType::OBJECT_ADDED).size() >= c.captures; }, 60s);
        EXPECT_TRUE(all) << told(EventType::OBJECT_ADDED).size() << " of " << c.captures << " captures told";
        settle(rig);
        std::sort(captured.begin(), captured.end());
        EXPECT_EQ(told(EventType::OBJECT_ADDED), captured);
        EXPECT_EQ(told(EventType::IMAGE_CAPTURED).size(), c.captures);
        auto ids = rig.media()->getAllMediaObjectIds();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, captured);
    }
}

// A camera whose handle list names handles it cannot describe, one fewer each time it is asked (a burst's worth
// past the bound on reads): the catch-up ends after a round that kept no read, in seconds, with one line for the
// round's failed reads, and none of those handles stays in the catalogue.
TEST(CatalogueEvents, ACatchUpThatKeepsNoReadEndsUntilTheCameraAnnouncesAnObjectAgain) {
    static constexpr uint32_t Unreadable = 2 * libkavro::IPPTMediaServiceImpl::MaxPendingObjectReads + 100;
    static constexpr uint32_t Real = vendorHandle(7, 2);
    CatalogueRig rig;
    addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 0));
    rig.add(cameraFile(Real, "L1000007.JPG", "20240101T101010.0", 500));
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    const auto lists = std::make_shared<std::atomic<uint32_t>>(0);
    rig.net.camera->registerOperation(
        {simcam::op::GetObjectHandles, false, true, [lists](simcam::CameraState&, const simcam::Request&) {
             const uint32_t fakes = Unreadable - std::min(lists->fetch_add(1), Unreadable);
             std::vector<uint32_t> handles{Real};
             for (uint32_t i = 0; i < fakes; ++i) handles.push_back(vendorHandle(0x1000 + i, 2));
             std::vector<uint8_t> data;
             handles.insert(handles.begin(), static_cast<uint32_t>(handles.size())); // the count first
             for (const uint32_t value : handles)
                 for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(value >> (8 * b)));
             return simcam::Reply::withData(simcam::DataIn::bytes(data));
         }});
    // The burst comes while the first read waits at the camera: past the bound it only marks the catalogue behind.
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    rig.net.camera->injectFault(simcam::vop::GetObjectPropList, held);
    ScopedLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    rig.media()->handleObjectAddedEvent(vendorHandle(0x1000, 2));
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    for (uint32_t i = 1; i < Unreadable; ++i) rig.media()->handleObjectAddedEvent(vendorHandle(0x1000 + i, 2));
    gate->open();

    const std::string stops = "the catalogue stops catching up until the camera announces an object again";
    ASSERT_TRUE(waitUntil([&] { return lists->load() >= 1; }, 20s));
    std::vector<LogLine> lines;
    const bool ended = waitUntil(
        [&] {
            for (auto& line : log.takeLines()) lines.push_back(std::move(line));
            return std::ranges::any_of(lines, [&](const LogLine& line) { return line.message.ends_with(stops); });
        },
        20s);
    EXPECT_TRUE(ended) << lists->load() << " rounds";
    settle(rig);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const uint32_t rounds = lists->load();
    EXPECT_EQ(rounds, 1u);
    settle(rig);
    EXPECT_EQ(lists->load(), rounds) << "a round after the catch-up ended";
    EXPECT_EQ(rig.media()->getAllMediaObjectIds(), std::vector<std::string>{"0x7"});
    // The round's failed reads in one line; the burst's own reads one line each.
    for (auto& line : log.takeLines()) lines.push_back(std::move(line));
    const auto warnings =
        std::ranges::count_if(lines, [](const LogLine& line) { return line.level >= libkavro::LogLevel::WARN; });
    EXPECT_LE(static_cast<size_t>(warnings), 2 * size_t{Unreadable}) << "not one per round";
    EXPECT_EQ(std::ranges::count_if(lines, [&](const LogLine& line) { return line.message.ends_with(stops); }), 1);
}

// Captures are told in the order the camera announced them, and only while the catalogue still holds them: a
// capture the camera can describe at once waits for the one announced before it, and a capture deleted right after
// its read answered is never told as added after its removal.
TEST(CatalogueEvents, CapturesAreToldInTheCamerasOrderAndNeverAddedAfterRemoved) {
    const uint32_t slow = vendorHandle(8, 2);
    const uint32_t video = vendorHandle(9, 9);
    const uint32_t atOnce = vendorHandle(9, 2); // a JPG beside a listed video: its object is complete at once
    const uint32_t marker = vendorHandle(5, 2);
    CatalogueRig rig;
    addProperty(*rig.net.camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 0));
    rig.add(cameraFile(video, "V.MP4", "20240101T101010.0", 9000));
    rig.add(cameraFile(marker, "M.JPG", "20240101T101010.0", 500));
    const auto events = std::make_shared<CatalogueEvents>();
    ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);

    rig.add(cameraFile(slow, "S.JPG", "20240101T101011.0", 500));
    rig.add(cameraFile(atOnce, "V.JPG", "20240101T101010.0", 500));
    simcam::Fault held;
    held.gate = std::make_shared<simcam::Gate>();
    rig.net.camera->injectFault(simcam::vop::GetObjectPropList, held);
    rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {slow});
    ASSERT_TRUE(held.gate->waitUntilReached(WaitLimit));
    rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {atOnce});
    // Events are handled in order: once the marker's removal is told, the second capture has been handled.
    rig.net.camera->update([marker](simcam::CameraState& state) { state.objects.erase(marker); });
    rig.net.camera->raiseEvent(simcam::ev::ObjectRemoved, {marker});
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = events->all();
        return std::find(seen.begin(), seen.end(), Seen(EventType::OBJECT_REMOVED, "0x5")) != seen.end();
    }));
    held.gate->open();
    settle(rig);
    std::vector<std::string> added;
    for (const auto& [type, id] : events->all())
        if (type == EventType::OBJECT_ADDED) added.push_back(id);
    EXPECT_EQ(added, (std::vector<std::string>{"0x8", "0x9"}));

    // Each capture deleted by the camera as soon as it has answered its read.
    constexpr uint32_t Captures = 500;
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < Captures; ++i) handles.push_back(vendorHandle(0x100 + i, 2));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    simcam::Fault deleting;
    deleting.times = Captures;
    simcam::Camera* camera = rig.net.camera.get();
    deleting.beforeAnswer = [camera, next] {
        // The handle of the read being answered: the camera answers one command at a time.
        const auto received = camera->received();
        const auto read = std::find_if(received.rbegin(), received.rend(), [](const simcam::Container& container) {
            return container.type == simcam::ContainerType::COMMAND && container.code == simcam::vop::GetObjectPropList;
        });
        if (read == received.rend() || read->params().empty()) return;
        const uint32_t handle = read->params().front();
        camera->update([handle](simcam::CameraState& state) { state.objects.erase(handle); });
        camera->raiseEvent(simcam::ev::ObjectRemoved, {handle});
        next->fetch_add(1);
    };
    rig.net.camera->injectFault(simcam::vop::GetObjectPropList, deleting);
    for (const uint32_t handle : handles) {
        rig.add(cameraFile(handle, "D.JPG", "20240101T101012.0", 500));
        rig.net.camera->raiseEvent(simcam::ev::ObjectAdded, {handle});
    }
    ASSERT_TRUE(waitUntil([&] { return next->load() >= Captures; }, 60s)) << next->load() << " reads";
    settle(rig);
    rig.connection->fireEvent(EventType::STORAGE_CHANGED);
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = events->all();
        return std::find(seen.begin(), seen.end(), Seen(EventType::STORAGE_CHANGED, "")) != seen.end();
    }));
    std::map<std::string, EventType> last;
    size_t addedAfterRemoved = 0;
    for (const auto& [type, id] : events->all()) {
        if (type == EventType::OBJECT_ADDED && last.count(id) && last[id] == EventType::OBJECT_REMOVED)
            ++addedAfterRemoved;
        if (type == EventType::OBJECT_ADDED || type == EventType::OBJECT_REMOVED) last[id] = type;
    }
    EXPECT_EQ(addedAfterRemoved, 0u);
    // None of them is left: each was either never told, or told and then removed.
    EXPECT_EQ(rig.media()->getAllMediaObjectIds().size(), 2u); // the video's object and the slow capture
}

TEST(CatalogueEvents, RemovedHandlesChangeTheirObjectUntilTheLastRemovesIt) {
    CatalogueRig rig;
    const uint32_t dng = vendorHandle(5, 1);
    const uint32_t jpg = vendorHandle(5, 2);
    rig.add(cameraFile(dng, "A.DNG", "20240101T101010.0", 900));
    rig.add(cameraFile(jpg, "A.JPG", "20240101T101010.0", 500));
    rig.add(cameraFile(vendorHandle(6, 2), "B.JPG", "20240101T101011.0", 500));
    const auto events = std::make_shared<CatalogueEvents>();
    ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);

    rig.net.camera->raiseEvent(simcam::ev::ObjectRemoved, {dng});
    EXPECT_EQ(events->waitFor(1), (std::vector<Seen>{{EventType::OBJECT_CHANGED, "0x5"}}));
    auto object = rig.object("0x5");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->files.size(), 3u); // the JPG and its thumbnails
    EXPECT_FALSE(libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_DNG));

    rig.net.camera->raiseEvent(simcam::ev::ObjectRemoved, {jpg});
    EXPECT_EQ(events->waitFor(3), (std::vector<Seen>{{EventType::OBJECT_CHANGED, "0x5"},
                                                     {EventType::OBJECT_REMOVED, "0x5"},
                                                     {EventType::OBJECT_CHANGED, "0x5"}}));
    EXPECT_EQ(rig.media()->getAllMediaObjectIds(), std::vector<std::string>{"0x6"});

    // A storage that appears empties the catalogue until it is listed again.
    rig.net.camera->raiseEvent(StoreAdded);
    EXPECT_EQ(events->waitFor(4).back(), Seen(EventType::STORAGE_CHANGED, ""));
    EXPECT_TRUE(rig.media()->getAllMediaObjectIds().empty());
    EXPECT_FALSE(rig.media()->isInitialized());
}

TEST(CatalogueEvents, AChangedRatingIsReadFromTheFileHeadAndReportedWhenItDiffers) {
    const auto head = readFileBytes(imageFixture("exif-le.jpg"));
    // The independent judge: the fixture is rated 3.
    const auto tags = exifToolTags(imageFixture("exif-le.jpg").string());
    ASSERT_EQ(std::get<double>(tags.at("XMP:Rating")), 3);

    CatalogueRig rig;
    const uint32_t unrated = vendorHandle(1, 2);
    const uint32_t markedOff = vendorHandle(2, 2);
    for (const uint32_t handle : {unrated, markedOff}) {
        auto entry = cameraFile(handle, "R.JPG", "20240101T101010.0", head.size());
        entry.head = head;
        if (handle == markedOff) entry.properties.push_back(u16Property(Rating, 0));
        rig.add(entry);
    }
    const auto events = std::make_shared<CatalogueEvents>();
    ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
    rig.net.camera->clearLog();

    rig.net.camera->raiseEvent(ObjectPropChanged, {unrated, Rating});
    EXPECT_EQ(events->waitFor(1), (std::vector<Seen>{{EventType::RATING_CHANGED, "0x1"}}));
    EXPECT_EQ(rig.object("0x1")->favorite, std::optional<bool>(true));
    // The same rating again changes nothing. A change that comes while the first read is still being answered is
    // read once that answer is done, so it may follow the other object's read.
    rig.net.camera->raiseEvent(ObjectPropChanged, {unrated, Rating});
    rig.net.camera->raiseEvent(ObjectPropChanged, {markedOff, Rating});
    EXPECT_EQ(events->waitFor(2),
              (std::vector<Seen>{{EventType::RATING_CHANGED, "0x1"}, {EventType::RATING_CHANGED, "0x2"}}));

    const auto reads = [&] {
        std::vector<std::vector<uint32_t>> found;
        for (const auto& container : rig.net.camera->received()) {
            if (container.type == simcam::ContainerType::COMMAND && container.code == simcam::op::GetPartialObject)
                found.push_back(container.params());
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return reads().size() >= 3; })) << reads().size() << " reads";
    auto found = reads();
    std::sort(found.begin() + 1, found.end());
    EXPECT_EQ(found,
              (std::vector<std::vector<uint32_t>>{{unrated, 0, 65535}, {unrated, 0, 65535}, {markedOff, 0, 65535}}));
    EXPECT_EQ(events->all().size(), 2u);
}

} // namespace
} // namespace kavro_test
