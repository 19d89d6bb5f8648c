// A connect made on an application's own thread while another thread's disconnect runs waits for that disconnect
// and then connects, whichever way the application started its thread: a plain thread (the macOS transport's
// global queue) or an OwnedThread tagged as the application's (the Windows transport's browse thread). Only the
// library's own threads, which the disconnect may be joining, are answered at once.
#include "connection/ConnectionServiceImpl.h"
#include "foundation/OwnedThread.h"
#include "support/HangGuard.h"
#include "support/ReentryRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::OwnedThread;
using libkavro::ResultCode;

// Runs `body` on a thread started the way one application or the library starts it, and joins it.
using ThreadStart = std::function<void(std::function<void()> body)>;

struct ThreadRow {
    const char* name;
    ThreadStart start;
    bool waits; // false: refused at once with "a disconnect is in progress"
};

// The final update of a connect, kept once.
class KeptFinalUpdate : public libkavro::ProgressCallback {
public:
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        if (update.status == libkavro::ProgressUpdateStatus::IN_PROGRESS) return;
        {
            std::lock_guard lock(_mutex);
            ++_finals;
            _final = update;
        }
        answered.open();
    }
    std::pair<int, libkavro::ProgressUpdate> taken() {
        std::lock_guard lock(_mutex);
        return {_finals, _final};
    }
    Gate answered;

private:
    std::mutex _mutex; // guards the two below; a leaf lock
    int _finals = 0;
    libkavro::ProgressUpdate _final;
};

const ThreadRow ThreadRows[] = {
    {"a plain thread (the macOS transport's global queue)",
     [](std::function<void()> body) { std::thread(std::move(body)).join(); }, true},
    {"an application's OwnedThread (the Windows transport's browse thread)",
     [](std::function<void()> body) { OwnedThread(OwnedThread::application, "browse thread", std::move(body)); }, true},
    {"a library thread", [](std::function<void()> body) { OwnedThread("library thread", std::move(body)); }, false},
};

TEST(ApplicationThreadsThreadsTest, AConnectBesideADisconnectWaitsOnEveryThreadButTheLibrarysOwn) {
    for (const ThreadRow& row : ThreadRows) {
        SCOPED_TRACE(row.name);
        ReentryRig rig(Road::USB);
        rig.connect();
        const auto connection = rig.wrapper()->getDelegate();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(rig.startLiveView());
        // The disconnect joins the live-view worker, which the frame listener holds until the connect is judged.
        Gate framed;
        Gate release;
        rig.onFrame.set([&] {
            framed.open();
            release.wait();
        });
        ASSERT_TRUE(framed.wait());
        auto disconnected = std::async(std::launch::async,
                                       [&] { return rig.wrapper()->disconnect(libkavro::DisconnectMethod::NORMAL); });
        ASSERT_TRUE(waitUntil([&] { return connection->getConnectionState() != ConnectionState::CONNECTED; }));

        const auto final = std::make_shared<KeptFinalUpdate>();
        auto connected = std::async(std::launch::async, [&] {
            row.start(
                [&] { rig.wrapper()->connect(rig.info(), "application", nullptr, nullptr, nullptr, true, final); });
        });
        // A refusal comes at once; a connect that waits cannot answer while the disconnect is held.
        const bool answeredWhileHeld = final->answered.wait(std::chrono::milliseconds(500));
        release.open();
        EXPECT_EQ(answeredWhileHeld, !row.waits);
        EXPECT_EQ(returnedWithin(disconnected, WaitLimit, "the disconnect").code, ResultCode::SUCCESS);
        returnedWithin(connected, WaitLimit, "the connect");
        const auto [finals, update] = final->taken();
        EXPECT_EQ(finals, 1);
        if (row.waits) {
            EXPECT_EQ(update.status, libkavro::ProgressUpdateStatus::SUCCESS) << update.message.value_or("");
        } else {
            EXPECT_EQ(update.message, std::optional<std::string>("a disconnect is in progress"));
        }
    }
}

} // namespace
} // namespace kavro_test
