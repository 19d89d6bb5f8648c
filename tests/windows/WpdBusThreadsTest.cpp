// The stand-in's process-wide device list over the simulated USB bus: letting it go while a device's reader thread is
// in the middle of a report to the device's driver, as at exit or when the bus folder changes.
#include "platform/WpdDriver.h"

#include "simcam/Codes.h"
#include "support/SimulatedBus.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
using winplatform::ComPtr;

// An event sink whose first reference taken after `hold` passes `gate`: the driver takes it on the device's reader
// thread while it delivers an event, so the reader waits there, holding the driver for the report.
class HeldSink final : public winplatform::ComObject<IPortableDeviceEventCallback> {
public:
    explicit HeldSink(std::shared_ptr<simcam::Gate> gate) : _gate(std::move(gate)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return _answer(iid, object, {IID_IPortableDeviceEventCallback});
    }
    ULONG AddRef() override {
        if (_held.exchange(false)) _gate->pass();
        return ComObject::AddRef();
    }
    HRESULT OnEvent(IPortableDeviceValues*) override { return S_OK; }

    void hold() { _held = true; }

private:
    const std::shared_ptr<simcam::Gate> _gate;
    std::atomic<bool> _held{false};
};

// The maker's camera on `bus`.
auto& attachCamera(kavro_test::SimulatedBus& bus, std::shared_ptr<simcam::Camera> camera) {
    const uint32_t location = 1;
    return bus.attach(std::move(camera),
                      simcam::bus::Announcement{kavro_test::MakerVendor, 0x0042, "KAVRO TRODA7", location,
                                                kavro_test::wpdDevicePath(kavro_test::MakerVendor, 0x0042, location),
                                                simcam::bus::DeviceKind::CAMERA, true});
}

// Hands `sink` the events of the bus's one device; false when there is not exactly one.
bool adviseTheOneDriver(IPortableDeviceEventCallback* sink) {
    const auto drivers = winplatform::WpdBus::current()->drivers();
    if (drivers.size() != 1) return false;
    drivers.front()->advise(sink, nullptr);
    return true;
}

// Let go with its last owner, the bus ends its devices' connections and waits until their readers have reported the
// loss, so that a reader never holds a driver's, and with it the device's, last owner: a device released on its own
// reader thread ends the process.
TEST(WpdBusTest, ABusLetGoWhileAReaderReportsEndsTheDeviceAndWaitsForTheReader) {
    kavro_test::SimulatedBus first;
    auto camera = std::make_shared<simcam::Camera>();
    auto& server = attachCamera(first, camera);
    const auto gate = first.gate();
    const ComPtr<HeldSink> sink(new HeldSink(gate));
    ASSERT_TRUE(adviseTheOneDriver(sink.get()));
    sink->hold();
    camera->raiseEvent(simcam::ev::ObjectAdded, {1});
    ASSERT_TRUE(gate->waitUntilReached(kavro_test::WaitLimit));

    // Another folder: the bus of the first is replaced, and let go on the replacing thread.
    kavro_test::SimulatedBus second;
    auto replacing = std::async(std::launch::async, [] { winplatform::WpdBus::current(); });
    const bool settled =
        kavro_test::waitUntil([&] { return !server.hasHost() || replacing.wait_for(0s) == std::future_status::ready; });
    const bool connected = server.hasHost();
    gate->open(); // on every path, so that the replacing thread ends
    replacing.get();
    EXPECT_TRUE(settled);
    EXPECT_FALSE(connected); // the bus ended the device's connection before it let go of the driver
}

// Counts the events it is given and what the last one was; the first waits at `gate`, holding the event thread.
class CountingSink final : public winplatform::ComObject<IPortableDeviceEventCallback> {
public:
    explicit CountingSink(std::shared_ptr<simcam::Gate> gate) : _gate(std::move(gate)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return _answer(iid, object, {IID_IPortableDeviceEventCallback});
    }
    HRESULT OnEvent(IPortableDeviceValues* values) override {
        if (events++ == 0) _gate->pass();
        GUID event{};
        values->GetGuidValue(WPD_EVENT_PARAMETER_EVENT_ID, &event);
        removed = event == WPD_EVENT_DEVICE_REMOVED;
        return S_OK;
    }

    std::atomic<std::size_t> events{0};
    std::atomic<bool> removed{false};

private:
    const std::shared_ptr<simcam::Gate> _gate;
};

// A camera that floods events while the event thread is held costs at most the queue's bound: the events past it are
// dropped, and the device's removal behind them is still delivered.
TEST(WpdBusTest, EventsWaitingPastTheBoundAreDroppedButARemovalIsNot) {
    kavro_test::SimulatedBus bus;
    auto camera = std::make_shared<simcam::Camera>();
    auto& server = attachCamera(bus, camera);
    const auto gate = bus.gate();
    const ComPtr<CountingSink> sink(new CountingSink(gate));
    ASSERT_TRUE(adviseTheOneDriver(sink.get()));
    const std::size_t droppedBefore = winplatform::wpdEventsDropped();
    camera->raiseEvent(0xC00A, {0x500A});
    ASSERT_TRUE(gate->waitUntilReached(kavro_test::WaitLimit));
    const unsigned past = 500;
    camera->raiseEvents({0xC00A, {0x500A}, static_cast<unsigned>(winplatform::kWpdEventQueueLimit) + past});
    EXPECT_TRUE(kavro_test::waitUntil([&] { return winplatform::wpdEventsDropped() - droppedBefore == past; }));
    server.unplug();
    gate->open();
    EXPECT_TRUE(kavro_test::waitUntil([&] { return sink->removed.load(); }));
    EXPECT_EQ(sink->events.load(), 1 + winplatform::kWpdEventQueueLimit + 1);
}

} // namespace
