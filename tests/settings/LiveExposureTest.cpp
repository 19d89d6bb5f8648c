// The live exposure data: which live properties are read when, and what each read leaves in the record, on a
// camera connected by the library's own connect.
#include "settings/ExposureTimes.h"
#include "support/LogCapture.h"
#include "support/SettingRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;
using namespace std::chrono_literals;

const std::string Troda = "KAVRO TRODA (Nr 441)"; // reports a live aperture (autofocus)
const int64_t LiveExposureTimeRaw = 512;

// A camera with the standard properties and the live ones (sensitivity 400, exposure time raw 512, aperture
// f/5.6; the live exposure compensation is 0x5010 itself), connected, with a hand-moved clock for the interval.
struct LiveRig {
    explicit LiveRig(const std::string& model = Troda, uint16_t program = 1) {
        rig.setModel(model);
        addStandardSettingProperties(*rig.camera, rig.database->dbService, program);
        rig.camera->addProperty(enumProperty(0xD610, simcam::dt::UINT32, 400, {400}));
        rig.camera->addProperty(enumProperty(0xD60C, simcam::dt::INT32, LiveExposureTimeRaw, {LiveExposureTimeRaw}));
        const auto f56 =
            IPPTSettingUtils::lookupIPPTPropValue(rig.database->dbService, CameraModel::KAVRO_TRODA, APERTURE_F_5_6);
        rig.camera->addProperty(enumProperty(0xD60E, simcam::dt::INT32, f56->propValue, {f56->propValue}));
        const auto connected = rig.connect();
        EXPECT_TRUE(connected && connected->code == ResultCode::SUCCESS);
        service = connectedSettingService(rig);
        EXPECT_TRUE(service);
        service->setLiveExposureClock([this] { return now.load(); });
        owners = service.use_count();
        takeOperations(*rig.camera);
    }
    ~LiveRig() { EXPECT_EQ(ownersOnceSettled(*rig.wrapper->getDelegate(), service), owners); }

    // Registers `codes`, then updates at `at` after the start.
    void update(std::chrono::milliseconds at, const std::vector<IPPTKavroPropCode>& codes = {}) {
        now = start + at;
        for (const auto code : codes) service->registerLiveExposurePropertyForUpdate(code);
        service->updateLiveExposureData();
    }

    // The live codes simcam was asked to describe since the last call. A NORMAL read queued behind the HIGH
    // live reads has been answered only after them.
    std::vector<uint32_t> liveReads() {
        const auto waiter = std::make_shared<ResultWaiter>();
        service->getSetting(SettingType::DRIVE_MODE, Priority::NORMAL, waiter);
        EXPECT_TRUE(waiter->wait());
        std::vector<uint32_t> reads;
        for (const auto& operation : takeOperations(*rig.camera)) {
            if (operation.code == 0x1014 && operation.params.size() == 1) reads.push_back(operation.params[0]);
        }
        return reads;
    }

    // Waits until the record satisfies `ready` (a live read answers nobody, so there is nothing else to wait on).
    LiveExposureData waitForRecord(const std::function<bool(const LiveExposureData&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        auto data = service->getLiveExposureData();
        while (!ready(data) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            data = service->getLiveExposureData();
        }
        EXPECT_TRUE(ready(data));
        return data;
    }

    ConnectRig rig;
    std::shared_ptr<IPPTSettingServiceImpl> service;
    long owners = 0; // of the service when no live read is under way
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point() + 1h;
    std::atomic<std::chrono::steady_clock::time_point> now{start};
};

struct Step {
    std::chrono::milliseconds at;
    std::vector<IPPTKavroPropCode> registered; // just before the update
    size_t reads;                              // live reads this update queued
};

TEST(LiveExposure, ReadsAtMostOnePropertyPerInterval) {
    struct Case {
        std::string name;
        std::string model;
        std::vector<Step> steps;
        std::string error; // the one ERROR line expected, or empty
    };
    const std::string noAutofocus = PlainModel;
    const std::vector<Case> cases{
        {"one code registered twice", Troda, {{0ms, {0xD610, 0xD610}, 1}, {300ms, {}, 0}}, ""},
        {"two codes at 0, 100 and 200 ms", Troda, {{0ms, {0xD610, 0x5010}, 1}, {100ms, {}, 0}, {200ms, {}, 1}}, ""},
        {"an unknown code does not restart the interval",
         Troda,
         {{0ms, {0x1234}, 0}, {10ms, {0xD610}, 1}},
         "Error finding static operation code for property code: 1234"},
        {"no live aperture without autofocus, yet the interval restarts",
         noAutofocus,
         {{0ms, {0xD60E}, 0}, {100ms, {0xD610}, 0}, {200ms, {}, 1}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig live(c.model);
        ScopedLogCapture log;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            live.update(step.at, step.registered);
            EXPECT_EQ(live.liveReads().size(), step.reads);
        }
        std::vector<std::string> errors;
        for (const auto& line : log.takeLines()) {
            if (line.level == LogLevel::ERROR) errors.push_back(line.message);
        }
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

TEST(LiveExposure, ApertureWithoutAutofocusIsUnknownAndReadOnly) {
    LiveRig live(PlainModel);
    live.update(0ms, {0xD60E});
    EXPECT_EQ(live.service->getLiveExposureData().aperture, (LiveExposureDataField{UNKNOWN, "UNKNOWN", false, true}));
    EXPECT_TRUE(live.liveReads().empty());
}

// A live read the camera answers with the static property's description (sensitivity 200, not the live 400) is
// broken: the record keeps nothing of it, and the next honest read fills it.
TEST(LiveExposure, AnotherPropertysDescriptionLeavesTheRecordAsItWas) {
    LiveRig live;
    ScopedLogCapture log;
    simcam::Fault other;
    other.answerFor = 0x500F;
    live.rig.camera->injectFault(simcam::op::GetDevicePropDesc, other);
    live.update(0ms, {0xD610});
    ASSERT_TRUE(log.waitFor("Error updating live exposure data."));
    EXPECT_TRUE(log.waitFor("parseDevicePropDescResponse: asked for property d610 but the camera described 500f"));
    EXPECT_FALSE(live.service->getLiveExposureData().sensitivity);
    live.update(300ms, {0xD610});
    const auto data = live.waitForRecord([](const LiveExposureData& d) { return d.sensitivity.has_value(); });
    EXPECT_EQ(data.sensitivity->value, SENSITIVITY_400);
}

LiveExposureDataField field(SettingValue value, bool automatic) { return {value, toString(value), automatic, false}; }

TEST(LiveExposure, EachReadFillsItsFieldWithTheProgramsAutomaticState) {
    struct Case {
        std::string name;
        uint16_t program;   // raw exposure program on the camera
        bool cacheProgram;  // read before the live reads, so the completions find it cached
        bool timeAutomatic; // what the program makes of exposure time and aperture
        bool apertureAutomatic;
    };
    const SettingValue liveTime = lookupExposureValue(CameraModel::KAVRO_TRODA, LiveExposureTimeRaw);
    for (const auto& c : std::vector<Case>{
             {"manual, cached", 1, true, false, false},
             {"program auto, read by the completion", 2, false, true, true},
             {"aperture priority, cached", 3, true, true, false},
             {"shutter priority, read by the completion", 4, false, false, true},
         }) {
        SCOPED_TRACE(c.name);
        LiveRig live(Troda, c.program);
        if (c.cacheProgram) {
            const auto waiter = std::make_shared<ResultWaiter>();
            live.service->getSetting(SettingType::EXPOSURE_PROGRAM, Priority::NORMAL, waiter);
            ASSERT_TRUE(waiter->wait());
            takeOperations(*live.rig.camera);
        }
        int step = 0;
        for (const IPPTKavroPropCode code : {0xD60C, 0xD60E, 0xD610, 0x5010}) {
            live.update(200ms * step++, {code});
        }
        const auto data = live.waitForRecord([](const LiveExposureData& d) {
            return d.sensitivity && d.exposureTime && d.aperture && d.exposureCompensation;
        });
        EXPECT_EQ(data.exposureTime, field(liveTime, c.timeAutomatic));
        EXPECT_EQ(data.aperture, field(APERTURE_F_5_6, c.apertureAutomatic));
        EXPECT_EQ(data.sensitivity, field(SENSITIVITY_400, false));
        EXPECT_EQ(data.exposureCompensation, field(EXPOSURE_COMPENSATION_0, false));
        // Uncached, the program is read from the camera (by each completion that finds it missing).
        const auto operations = takeOperations(*live.rig.camera);
        const bool programRead = std::count(operations.begin(), operations.end(), SeenOperation{0x1014, {0x500E, 1}});
        EXPECT_EQ(programRead, !c.cacheProgram);
    }
}

TEST(LiveExposure, AnExposureTimeWithoutATableRowIsStillConverted) {
    LiveRig live;
    const int64_t raw = 777; // between two rows of the model's table
    const auto& table = getTableForCamera(CameraModel::KAVRO_TRODA);
    ASSERT_TRUE(
        std::none_of(table.begin(), table.end(), [&](const ExposureTime& row) { return row.propValue == raw; }));
    live.rig.camera->addProperty(enumProperty(0xD60C, simcam::dt::INT32, raw, {raw}));
    live.update(0ms, {0xD60C});
    const auto data = live.waitForRecord([](const LiveExposureData& d) { return d.exposureTime.has_value(); });
    EXPECT_EQ(data.exposureTime->value, lookupExposureValue(CameraModel::KAVRO_TRODA, raw));
}

TEST(LiveExposure, AnUnparseableDescriptorLeavesTheFields) {
    LiveRig live;
    live.update(0ms, {0xD610});
    const auto before = live.waitForRecord([](const LiveExposureData& d) { return d.sensitivity.has_value(); });
    for (const auto& fault : {simcam::Fault::respond(0x2002), [] {
                                  simcam::Fault shortData;
                                  shortData.truncateDataTo = 6;
                                  return shortData;
                              }()}) {
        live.rig.camera->update([](simcam::CameraState& state) { state.properties.at(0xD610).current.value = 200u; });
        live.rig.camera->injectFault(0x1014, fault);
        ScopedLogCapture log;
        live.now = live.now.load() + 200ms;
        live.service->registerLiveExposurePropertyForUpdate(0xD610);
        live.service->updateLiveExposureData();
        EXPECT_TRUE(log.waitFor("Error updating live exposure data."));
        EXPECT_EQ(live.service->getLiveExposureData(), before);
    }
}

} // namespace
} // namespace kavro_test
