// A load's progress against its answer over both roads: no progress event of a load reaches the listener once the
// load has answered, whether the listener is slower than the download or waits inside an event for another load.

#include "DownloadRig.h"

#include "foundation/ThreadStarts.h"
#include "queue/engine/CompletionRegistry.h"
#include "simcam/Codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::EventType;
using libkavro::FileFormat;
using libkavro::ResultCode;

simcam::ObjectEntry orderedJpg(uint32_t objectId) {
    auto entry = cameraFile(vendorHandle(objectId, 2), "P" + std::to_string(objectId) + ".JPG", ShotDate, 60'000);
    entry.properties.push_back(u32Property(SmallThumbSize, 700));
    return entry;
}

// On the first progress event of `waitsIn`, before it counts it: waits for the answer of `waitsFor`, or else stays
// there until `released` opens, as an application slower than the download would.
class OrderListener : public ProgressEvents {
public:
    void onEvent(const libkavro::Event& event) override {
        if (event.type == EventType::PROGRESS_OBJECT_LOADING && event.message == waitsIn && !_waited.exchange(true)) {
            entered.open();
            if (const auto other = waitsFor.lock()) {
                answeredInside = other->wait(WaitLimit).has_value();
            } else {
                released.wait();
            }
        }
        ProgressEvents::onEvent(event);
    }

    std::string waitsIn;
    std::weak_ptr<ResultWaiter> waitsFor; // weak: the answer holds the listener
    Gate entered;
    Gate released;
    std::atomic<bool> answeredInside{false};

private:
    std::atomic<bool> _waited{false};
};

enum class Loads {
    DOWNLOAD,      // one file in chunks, to a listener slower than the download
    THUMBNAIL,     // one small thumbnail, to the slow listener
    PRELOAD,       // two files in chunks on one preload, to the slow listener
    WAITS_FOR_ONE, // the listener waits inside the first load's first progress for a second load's answer
};

struct OrderRow {
    const char* name;
    Road road;
    Loads loads;
};

TEST(LoadProgressOrder, NoProgressOfALoadComesAfterItsAnswer) {
    const std::vector<OrderRow> rows{
        {"slow listener, download", Road::USB, Loads::DOWNLOAD},
        {"slow listener, download", Road::NETWORK, Loads::DOWNLOAD},
        {"slow listener, thumbnail", Road::NETWORK, Loads::THUMBNAIL},
        {"slow listener, preload", Road::USB, Loads::PRELOAD},
        {"listener waits for another load", Road::USB, Loads::WAITS_FOR_ONE},
        {"listener waits for another load", Road::NETWORK, Loads::WAITS_FOR_ONE},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + roadName(row.road));
        DownloadRig rig(row.road);
        const auto listener = std::make_shared<OrderListener>();
        rig.events = listener;
        rig.add(orderedJpg(1));
        rig.add(orderedJpg(2));
        ASSERT_TRUE(rig.connect());
        const auto media = rig.media();
        const std::string first = idOf(1);
        const std::string second = idOf(2);
        const auto answerFor = [&](std::vector<std::string> ids) {
            return std::make_shared<HeardAtAnswer>(listener, std::move(ids));
        };
        const auto download = [&](const std::shared_ptr<HeardAtAnswer>& answer, const std::string& id) {
            media->loadMediaObject(id, FileFormat::FULL_SIZE_JPG, answer, std::nullopt, 2'000, std::nullopt);
        };

        std::vector<std::pair<std::shared_ptr<HeardAtAnswer>, std::vector<std::string>>> answers;
        // A slow listener is held in the load's first progress event until the load has written every file it
        // answers: its later progress then waits on the listener's line as the load answers. A load that answers
        // before its first progress is delivered drops it all unheard, and holds nobody.
        const auto holdUntilWritten = [&](FileFormat format, const std::vector<std::string>& ids) {
            const auto& answer = answers.back().first;
            ASSERT_TRUE(waitUntil([&] { return listener->entered.isOpen() || answer->count() > 0; }))
                << "the load's first progress came, or its answer";
            EXPECT_TRUE(waitUntil([&] {
                return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                    const std::string path = rig.downloadPath(id, format);
                    return !path.empty() && std::filesystem::exists(path);
                });
            })) << "the load wrote its files";
            listener->released.open();
        };
        switch (row.loads) {
        case Loads::DOWNLOAD:
            listener->waitsIn = first;
            answers.emplace_back(answerFor({first}), std::vector{first});
            download(answers.back().first, first);
            holdUntilWritten(FileFormat::FULL_SIZE_JPG, {first});
            break;
        case Loads::THUMBNAIL:
            listener->waitsIn = first;
            answers.emplace_back(answerFor({first}), std::vector{first});
            media->loadMediaObject(first, FileFormat::SMALL_THUMB, answers.back().first, std::nullopt, std::nullopt,
                                   std::nullopt);
            holdUntilWritten(FileFormat::SMALL_THUMB, {first});
            break;
        case Loads::PRELOAD:
            listener->waitsIn = first;
            answers.emplace_back(answerFor({first, second}), std::vector{first, second});
            media->preloadMediaObjectFiles({first, second}, {FileFormat::FULL_SIZE_JPG}, 2'000,
                                           libkavro::Priority::NORMAL, answers.back().first);
            holdUntilWritten(FileFormat::FULL_SIZE_JPG, {first, second});
            break;
        case Loads::WAITS_FOR_ONE: {
            answers.emplace_back(answerFor({first}), std::vector{first});
            answers.emplace_back(answerFor({second}), std::vector{second});
            listener->waitsIn = first;
            listener->waitsFor = answers.back().first;
            // The first load's first chunk is held until the listener waits inside its 0 %, which the load would
            // drop unheard if it answered first.
            simcam::Fault hold;
            hold.gate = std::make_shared<simcam::Gate>();
            rig.camera().injectFault(simcam::op::GetPartialObject, hold);
            download(answers.front().first, first);
            ASSERT_TRUE(listener->entered.wait());
            // Its progress queues behind the event that waits for its answer.
            download(answers.back().first, second);
            hold.gate->open();
            break;
        }
        }
        for (const auto& [answer, ids] : answers) {
            const auto result = answer->wait(WaitLimit);
            ASSERT_TRUE(result) << "answered";
            EXPECT_EQ(result->code, ResultCode::SUCCESS);
        }
        ASSERT_TRUE(rig.drainListener());
        if (row.loads == Loads::WAITS_FOR_ONE) {
            EXPECT_TRUE(listener->answeredInside) << "the other load answered while the listener waited for it";
        }
        for (const auto& [answer, ids] : answers) {
            for (const auto& id : ids) {
                const auto heard = listener->of(id);
                EXPECT_EQ(heard.size(), answer->heard(id)) << "heard after the answer of " << id;
                EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << ::testing::PrintToString(heard);
            }
        }
    }
}

// A load's progress and its answer share the completion thread the answer needs: downloads one after another, each
// finding no completion thread left from before, start one thread each, not one for the progress and another for
// the answer. An eighth more is let pass: a job that runs long while another waits (a thread kept from running by
// the machine's load) rightly has a thread started beside it.
TEST(LoadProgressOrder, ADownloadStartsOneThreadForItsProgressAndItsAnswer) {
    constexpr int Downloads = 40;
    for (const Road road : {Road::USB, Road::NETWORK}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);

        rig.events = std::make_shared<ProgressEvents>(); // an application listening to the progress
        rig.add(orderedJpg(1));
        ASSERT_TRUE(rig.connect());
        uint64_t started = 0;
        for (int i = 0; i < Downloads; ++i) {
            libkavro::CompletionRegistry::completions().waitUntilIdle();
            const uint64_t before = libkavro::threadStartsSoFar();
            const auto load = rig.load(idOf(1), FileFormat::FULL_SIZE_JPG, 20'000);
            const auto file = loaded(load.waiter->wait());
            ASSERT_TRUE(file) << "download " << i;
            EXPECT_EQ(file->loadedFrom, libkavro::LoadedFrom::CAMERA);
            libkavro::CompletionRegistry::completions().waitUntilIdle();
            started += libkavro::threadStartsSoFar() - before;
            std::filesystem::remove(file->path);
        }
        EXPECT_LE(started, static_cast<uint64_t>(Downloads + Downloads / 8));
    }
}

} // namespace
} // namespace kavro_test
