// The library object's end as a listener meets it: it may be destroyed from inside a listener callback, and no event
// reaches a listener after it is gone.

#include "connection/ConnectionServiceImpl.h"
#include "connection/ConnectionServiceWrapper.h"
#include "files/FileServiceImpl.h"
#include "library/LibKavroImpl.h"
#include "queue/engine/CompletionRegistry.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kavro_test {
namespace {

// A listener that destroys the library object inside the first event it hears, and counts the events that arrive
// once that destruction has begun.
class DestroyingListener : public libkavro::EventListener {
public:
    void hold(std::shared_ptr<libkavro::LibKavroImpl> library) {
        std::lock_guard lock(_mutex);
        _library = std::move(library);
    }

    std::atomic<int> lateEvents{0};
    Gate destroyed; // the destructor returned inside the callback

protected:
    void onEvent(const libkavro::Event&) override {
        std::shared_ptr<libkavro::LibKavroImpl> last;
        {
            std::lock_guard lock(_mutex);
            if (_ended) ++lateEvents;
            if (_ended || !_library) return; // an event of the connect comes before the library object is held
            last = std::move(_library);
            _ended = true;
        }
        last.reset(); // the last owner: the library object ends on this listener's thread
        destroyed.open();
    }

private:
    std::mutex _mutex; // guards `_library`; a leaf lock
    std::shared_ptr<libkavro::LibKavroImpl> _library;
    bool _ended = false;
};

TEST(LibraryObjectThreads, ALibraryObjectDestroyedInsideAListenerCallbackEndsAndDeliversNoFurtherEvent) {
    ConnectRig camera; // the simulated camera and its USB transport
    TempDir folder;
    auto library = std::make_shared<libkavro::LibKavroImpl>(
        folder.path().string(), folder.path().string(), std::make_shared<RecordingLogClient>(), nullptr,
        std::make_shared<libkavro::FileServiceImpl>(folder.path(), std::nullopt), nullptr,
        std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>{}, false, false, nullptr, camera.delegate);
    const auto listener = std::make_shared<DestroyingListener>();
    std::shared_ptr<libkavro::ConnectionServiceImpl> connection; // held on: it fires after the library object's end
    {
        const auto entry =
            std::dynamic_pointer_cast<libkavro::ConnectionServiceWrapper>(library->getConnectionService());
        libkavro::CameraInfo info;
        info.usb = true;
        const auto progress = std::make_shared<ProgressRecorder>();
        entry->connect(info, "libkavro-usb", listener, nullptr, nullptr, true, progress);
        ASSERT_EQ(progress->finalUpdates().size(), 1u);
        ASSERT_EQ(progress->finalUpdates().front().code, libkavro::ResultCode::SUCCESS);
        connection = entry->getDelegate();
        ASSERT_TRUE(connection);
    }
    listener->hold(std::move(library));

    // A burst (the USB road reads no camera events itself: the library's own reports take the listener's way): the
    // first event ends the library object while the others are fired or wait on the line behind it.
    for (int i = 0; i < 20; ++i)
        connection->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, std::to_string(i), std::nullopt);
    ASSERT_TRUE(listener->destroyed.wait()) << "the library object's end inside the callback returned";
    connection->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, "after the end", std::nullopt);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(listener->lateEvents, 0);
    connection.reset();
    libkavro::CompletionRegistry::completions().waitUntilIdle();
}

} // namespace
} // namespace kavro_test
