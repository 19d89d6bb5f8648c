// Exposure time and aperture through the exposure program, end to end against simcam.
#include "settings/ExposureProgramSettingHandler.h"
#include "settings/ExposureTimes.h"
#include "support/LineDrain.h"
#include "support/SettingRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;
using Ops = std::vector<SeenOperation>;

// Raw exposure programs of the camera.
constexpr uint16_t Manual = 1, Auto = 2, AperturePriority = 3, ShutterPriority = 4, Bulb = 512;

// Each entry pairs an operation code with its parameters: 0x1014 asks for a property's
// description, 0x1015 for its value alone, and 0x1016 sets it. The second parameter, 1, is part of
// the comparison, so a request sent without it does not match.
const SeenOperation readProgram{0x1014, {0x500E, 1}};
const SeenOperation writeProgram{0x1016, {0x500E}};
const SeenOperation readTime{0x1014, {0xD03B, 1}};
const SeenOperation writeTime{0x1016, {0xD03B}};
const SeenOperation readAperture{0x1014, {0xD03C, 1}};
const SeenOperation writeAperture{0x1016, {0xD03C}};
// The two value reads expected just before the exposure time is read back after an AUTO write;
// reading the aperture back goes without them.
const Ops bounds{{0x1015, {0xD639}}, {0x1015, {0xD625}}};

// The left list is taken by value, so a sum such as Ops{readProgram} + bounds leaves the shared
// constants unchanged.
Ops operator+(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fixed exposure time the camera offers (looked up when the tables exist, not during static initialisation).
SettingValue aFixedTime() { return lookupExposureValue(CameraModel::KAVRO_TRODA, 512); }

// Waits for the listener line before copying the event types; without the wait a comparison could
// run while an event is still queued.
std::vector<EventType> deliveredEvents(SettingRig& rig) {
    EXPECT_TRUE(lineRanWhatWasAdded(*rig.listenerLine)); // every event fired so far has reached the listener
    return rig.events->types();
}

// The raw programs sent in SetDevicePropValue of 0x500E, in order.
std::vector<uint16_t> programsWritten(const SettingRig& rig) {
    std::vector<uint16_t> programs;
    // The value travels in a data container after its command and does not name the property
    // there, so the loop has to remember what the latest command was.
    bool programWrite = false;
    for (const auto& container : rig.camera->received()) {
        if (container.type == simcam::ContainerType::COMMAND) {
            // Set afresh on each command, so the data of a following exposure time or aperture
            // write is not taken for a program.
            programWrite = container.code == 0x1016 && container.params() == std::vector<uint32_t>{0x500E};
        } else if (container.type == simcam::ContainerType::DATA && programWrite && container.payload.size() == 2) {
            // The low byte comes first: the bytes 0x00 0x02 give 0 | 2 << 8 = 512, which is Bulb.
            programs.push_back(static_cast<uint16_t>(container.payload[0] | container.payload[1] << 8));
        }
    }
    return programs;
}

struct CouplingCase {
    std::string name;
    uint16_t program;
    std::function<void(SettingRig&)> fault;
    SettingValue value;
    Ops operations;
    std::vector<uint16_t> programWritten; // the raw program sent, if any
    std::vector<EventType> events;
    ResultCode code;
    bool answersARead; // an AUTO write answers a fresh read of the setting
};

// The program is read first and written only when it has to change. AUTO hands the written setting
// to the camera, a fixed value takes it back, and the other setting keeps its state: exposure time
// AUTO in Manual (1) gives AperturePriority (3), and a fixed aperture in Auto (2) gives 3 as well.
// Bulb is left alone by both kinds of exposure time write.
TEST(ExposureProgramCoupling, WritesAsOneTable) {
    // The fault is tied to an operation code, not to a property, so the order of requests decides
    // what it hits: a refused 0x1016 meets the program write when Manual has to change, but the
    // exposure time write when the program can stay.
    const auto refuse = [](uint16_t operation) {
        return [operation](SettingRig& rig) { rig.camera->injectFault(operation, simcam::Fault::respond(0x2002)); };
    };
    using enum EventType;
    // A successful AUTO write ends with a read of the setting, which brings its changed event and
    // the result in the answer; a fixed write brings neither. The exposure compensation event is
    // expected only where the program enters or leaves Manual. A refused program write ends the
    // attempt, though its value still counts as sent, while a refused program read does not hold
    // back a fixed value.
    const std::vector<CouplingCase> cases{
        {"MANUAL, exposure time AUTO",
         Manual,
         nullptr,
         EXPOSURE_TIME_AUTO,
         Ops{readProgram, writeProgram} + bounds + Ops{readTime},
         {AperturePriority},
         {EXPOSURE_COMPENSATION_CHANGED, EXPOSURE_TIME_CHANGED},
         ResultCode::SUCCESS,
         true},
        {"APERTURE_PRIORITY, exposure time AUTO",
         AperturePriority,
         nullptr,
         EXPOSURE_TIME_AUTO,
         Ops{readProgram} + bounds + Ops{readTime},
         {},
         {EXPOSURE_TIME_CHANGED},
         ResultCode::SUCCESS,
         true},
        {"APERTURE_PRIORITY, a fixed exposure time",
         AperturePriority,
         nullptr,
         aFixedTime(),
         {readProgram, writeProgram, writeTime},
         {Manual},
         {EXPOSURE_COMPENSATION_CHANGED},
         ResultCode::SUCCESS,
         false},
        {"AUTO, a fixed aperture",
         Auto,
         nullptr,
         APERTURE_F_5_6,
         {readProgram, writeProgram, writeAperture},
         {AperturePriority},
         {},
         ResultCode::SUCCESS,
         false},
        {"SHUTTER_PRIORITY, aperture AUTO",
         ShutterPriority,
         nullptr,
         APERTURE_AUTO,
         {readProgram, readAperture},
         {},
         {APERTURE_CHANGED},
         ResultCode::SUCCESS,
         true},
        {"SHUTTER_PRIORITY, a fixed aperture",
         ShutterPriority,
         nullptr,
         APERTURE_F_5_6,
         {readProgram, writeProgram, writeAperture},
         {Manual},
         {EXPOSURE_COMPENSATION_CHANGED},
         ResultCode::SUCCESS,
         false},
        {"BULB, a fixed exposure time",
         Bulb,
         nullptr,
         aFixedTime(),
         {readProgram, writeTime},
         {},
         {},
         ResultCode::SUCCESS,
         false},
        {"BULB, exposure time AUTO",
         Bulb,
         nullptr,
         EXPOSURE_TIME_AUTO,
         Ops{readProgram} + bounds + Ops{readTime},
         {},
         {EXPOSURE_TIME_CHANGED},
         ResultCode::SUCCESS,
         true},
        {"MANUAL, AUTO with the program write refused",
         Manual,
         refuse(0x1016),
         EXPOSURE_TIME_AUTO,
         {readProgram, writeProgram},
         {AperturePriority},
         {},
         ResultCode::OPERATION_FAILED,
         false},
        {"a fixed value is written after a refused program read",
         AperturePriority,
         refuse(0x1014),
         aFixedTime(),
         {readProgram, writeTime},
         {},
         {},
         ResultCode::SUCCESS,
         false},
        {"a refused fixed write answers its own failure",
         Manual,
         [](SettingRig& rig) { rig.camera->injectFault(0x1016, simcam::Fault::respond(0x2002)); },
         aFixedTime(),
         {readProgram, writeTime},
         {},
         {},
         ResultCode::OPERATION_FAILED,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own rig, so no cached program, unused fault or earlier event carries
        // over.
        SettingRig rig;
        rig.addStandardProperties(c.program);
        rig.connect();
        // Injected after connecting, so that the requests of the connect itself cannot run into
        // the fault.
        if (c.fault) c.fault(rig);
        const Result answer = rig.write(c.value);
        // Collected before takeOperations, which hands over the operations recorded so far and
        // starts afresh.
        const auto programWritten = programsWritten(rig);
        EXPECT_EQ(rig.takeOperations(), c.operations);
        EXPECT_EQ(programWritten, c.programWritten);
        EXPECT_EQ(deliveredEvents(rig), c.events);
        EXPECT_EQ(answer.code, c.code) << answer;
        // A missing payload counts as no read, so failures and fixed writes both compare as false.
        EXPECT_EQ(answer.payload && answer.payload->settingResult, c.answersARead);
        // Looks a second time without waiting, to catch an event that arrived after the first
        // comparison.
        EXPECT_EQ(rig.events->types().size(), c.events.size());
    }
}

// AUTO is offered first and once in each answer, whatever the program; only `current` depends on
// it. Program 3 makes the exposure time AUTO and program 4 the aperture, while Manual decides
// neither.
TEST(ExposureProgramCoupling, ReadsAnswerAutoWhenTheProgramDecides) {
    struct ReadCase {
        std::string name;
        uint16_t program;
        SettingType type;
        bool programReadable;
        SettingValue autoValue;
        bool current; // the current value is the AUTO value
    };
    const std::vector<ReadCase> cases{
        {"exposure time in AUTO", Auto, SettingType::EXPOSURE_TIME, true, EXPOSURE_TIME_AUTO, true},
        {"exposure time in APERTURE_PRIORITY", AperturePriority, SettingType::EXPOSURE_TIME, true, EXPOSURE_TIME_AUTO,
         true},
        {"exposure time in MANUAL", Manual, SettingType::EXPOSURE_TIME, true, EXPOSURE_TIME_AUTO, false},
        {"exposure time in SHUTTER_PRIORITY", ShutterPriority, SettingType::EXPOSURE_TIME, true, EXPOSURE_TIME_AUTO,
         false},
        {"aperture in SHUTTER_PRIORITY", ShutterPriority, SettingType::APERTURE, true, APERTURE_AUTO, true},
        {"aperture in BULB", Bulb, SettingType::APERTURE, true, APERTURE_AUTO, false},
        {"aperture with the program unreadable", ShutterPriority, SettingType::APERTURE, false, APERTURE_AUTO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingRig rig;
        rig.addStandardProperties(c.program);
        if (!c.programReadable) {
            // Removed before connecting, so the program can never be learned; the aperture read
            // must still succeed and show the camera's own value.
            rig.camera->update([](simcam::CameraState& state) { state.properties.erase(0x500E); });
        }
        rig.connect();
        const Result answer = rig.read(c.type);
        ASSERT_EQ(answer.code, ResultCode::SUCCESS) << answer;
        const SettingResult& result = *answer.payload->settingResult;
        // front() on an empty list is undefined, so the test stops here if no values came.
        ASSERT_FALSE(result.values.empty());
        EXPECT_EQ(result.values.front().value, c.autoValue);
        EXPECT_EQ(std::count_if(result.values.begin(), result.values.end(),
                                [&](const SettingValueInfo& v) { return v.value == c.autoValue; }),
                  1);
        EXPECT_EQ(result.current == c.autoValue, c.current);
        // The cache keeps what the camera said.
        if (const auto cached = rig.service->getCachedSetting(c.type)) {
            // Holds even in the rows whose answer shows AUTO as current: AUTO is put into the
            // answer, not into the cached setting. A setting that was not cached skips the check.
            EXPECT_NE(cached->current, c.autoValue);
        }
    }
}

// The second argument allows a load. In program 3 the exposure time is automatic, yet without a
// load and with an empty cache the answer is false, so false can also mean "not known".
TEST(ExposureProgramCoupling, AutomaticStatesComeFromTheCacheOrALoad) {
    SettingRig rig;
    rig.addStandardProperties(AperturePriority);
    rig.connect();
    auto& service = *rig.service;
    // Nothing cached and no load: false without traffic.
    EXPECT_FALSE(ExposureProgramSettingHandler::isExposureTimeAuto(service, false));
    EXPECT_FALSE(ExposureProgramSettingHandler::isSensitivityAuto(service, false));
    EXPECT_TRUE(rig.takeOperations().empty());
    // A load reads and caches the program.
    EXPECT_TRUE(ExposureProgramSettingHandler::isExposureTimeAuto(service, true));
    EXPECT_EQ(rig.takeOperations(), Ops{readProgram});
    // Answered from the program cached by the previous call: program 3 leaves the aperture to the
    // user, and no request is sent.
    EXPECT_FALSE(ExposureProgramSettingHandler::isApertureAuto(service, true));
    EXPECT_TRUE(rig.takeOperations().empty());
    // Works because the sensitivity has not been cached: the earlier call without a load sent
    // nothing, so the next one reads this new value.
    rig.setCurrent(0x500F, 0); // SENSITIVITY_AUTO
    EXPECT_TRUE(ExposureProgramSettingHandler::isSensitivityAuto(service, true));
}

} // namespace
} // namespace kavro_test
