// The setting service against simcam: reads, writes, the cache, the colour mode, the exposure-time bounds and the
// aperture filter.
#include "db/DbConstants.h"
#include "db/PTable.h"
#include "queue/engine/QHandler.h"
#include "queue/engine/QueueServiceImpl.h"
#include "settings/ApertureSteps.h"
#include "settings/ExposureTimes.h"
#include "settings/InternalResultCallback.h"
#include "support/SettingRig.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;
using Ops = std::vector<SeenOperation>;

// These build the records that the rig's log is compared with: the operation code, then its
// parameters. A descriptor read has a second parameter, so descriptorOf(0x500F) is {0x1014,
// {0x500F, 1}}.
const SeenOperation descriptorOf(uint16_t code) { return {0x1014, {code, 1}}; }
const SeenOperation valueOf(uint16_t code) { return {0x1015, {code}}; }
const SeenOperation write(uint16_t code) { return {0x1016, {code}}; }

// Null when the result has no payload or the payload has no setting result. The pointer leads into
// the payload, so callers keep the Result in a local variable while they use it.
const SettingResult* settingOf(const Result& result) {
    return result.payload && result.payload->settingResult ? &*result.payload->settingResult : nullptr;
}

// The read of exposure time with both bounds empty: the bounds, the descriptor and the program of the coupling.
const Ops firstExposureTimeRead{valueOf(0xD639), valueOf(0xD625), descriptorOf(0xD03B), descriptorOf(0x500E)};

// One row of the read table. `operations` is the full, ordered traffic expected of the checked
// read; an empty list means that the camera must not be asked. `before` and `check` may be null,
// and `check` runs on SUCCESS alone.
struct ReadCase {
    std::string name;
    std::string model;
    std::function<void(SettingRig&)> before; // camera scripting and earlier reads, before the traffic is taken
    SettingType type;
    Ops operations;
    ResultCode code;
    bool cached;
    std::function<void(const SettingResult&)> check;
};

// Each row connects its own camera, lets `before` prepare it, empties the log and the cache entry
// of the row's type, and then makes one read. Traffic, code, cache entry and answer are checked
// for that read, so what `before` did is prior state and not part of the result.
TEST(SettingService, ReadsAsOneTable) {
    // Makes a `before` step that reads `type` once. The loop removes the cache entry of the row's
    // own type alone, so a program read first is still cached when the compensation is read, and
    // an exposure time read first leaves its bounds known.
    const auto readFirst = [](SettingType type) {
        return [type](SettingRig& rig) { EXPECT_EQ(rig.read(type).code, ResultCode::SUCCESS); };
    };
    const std::vector<ReadCase> cases{
        {"sensitivity",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::SENSITIVITY,
         {descriptorOf(0x500F)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) {
             EXPECT_EQ(r.current, SENSITIVITY_200);
             EXPECT_EQ(r.values.size(), 3u);
         }},
        {"saturation is never cached",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::SATURATION_JPEG,
         {descriptorOf(0xD016)},
         ResultCode::SUCCESS,
         false,
         nullptr},
        {"compensation keeps the camera's flag without a cached program",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::EXPOSURE_COMPENSATION,
         {descriptorOf(0x5010)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) { EXPECT_FALSE(r.readOnly); }},
        {"compensation is read-only while MANUAL is cached",
         "KAVRO TRODA (Nr 441)",
         readFirst(SettingType::EXPOSURE_PROGRAM),
         SettingType::EXPOSURE_COMPENSATION,
         {descriptorOf(0x5010)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) { EXPECT_TRUE(r.readOnly); }},
        {"compensation stays settable while AUTO is cached",
         "KAVRO TRODA (Nr 441)",
         [&](SettingRig& rig) {
             // The camera's program changes before it is read, because the compensation is judged
             // by the cached program: read earlier, the cache would hold MANUAL as in the row
             // above.
             rig.setCurrent(0x500E, 2);
             readFirst(SettingType::EXPOSURE_PROGRAM)(rig);
         },
         SettingType::EXPOSURE_COMPENSATION,
         {descriptorOf(0x5010)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) { EXPECT_FALSE(r.readOnly); }},
        {"aperture of a body without aperture control",
         "KAVRO ORVAN4",
         nullptr,
         SettingType::APERTURE,
         {descriptorOf(0x500E)},
         ResultCode::SUCCESS,
         false,
         [](const SettingResult& r) {
             // Nothing asked of the aperture; the coupling still offers AUTO.
             EXPECT_EQ(r, (SettingResult{true, UNKNOWN, UNKNOWN, {{APERTURE_AUTO, "APERTURE_AUTO"}}}));
         }},
        {"aperture is never cached",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::APERTURE,
         {descriptorOf(0xD03C), descriptorOf(0x500E)},
         ResultCode::SUCCESS,
         false,
         nullptr},
        {"exposure time reads its bounds first", "KAVRO TRODA (Nr 441)", nullptr, SettingType::EXPOSURE_TIME,
         firstExposureTimeRead, ResultCode::SUCCESS, true, nullptr},
        {"known bounds are not read again",
         "KAVRO TRODA (Nr 441)",
         readFirst(SettingType::EXPOSURE_TIME),
         SettingType::EXPOSURE_TIME,
         {descriptorOf(0xD03B), descriptorOf(0x500E)},
         ResultCode::SUCCESS,
         true,
         nullptr},
        {"a three-byte bound stays unknown",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) {
             // The fault meets the first value read, that of 0xD639, and cuts its answer to three
             // bytes. The read of the times still succeeds, and 0xD625 arrives whole and becomes
             // known. So the checked read asks for 0xD639 again but not for 0xD625.
             simcam::Fault fault;
             fault.truncateDataTo = 3;
             rig.camera->injectFault(0x1015, fault);
             EXPECT_EQ(rig.read(SettingType::EXPOSURE_TIME).code, ResultCode::SUCCESS);
         },
         SettingType::EXPOSURE_TIME,
         {valueOf(0xD639), descriptorOf(0xD03B), descriptorOf(0x500E)},
         ResultCode::SUCCESS,
         true,
         nullptr},
        {"a five-byte bound stays unknown",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) {
             // A 32-bit value has no five bytes to cut down to, so the property is a 64-bit one
             // for this read: eight bytes, of which five arrive. It gets its 32 bits back before
             // the checked read.
             rig.camera->addProperty(enumProperty(0xD639, simcam::dt::UINT64, 1024, {1024}));
             simcam::Fault fault;
             fault.truncateDataTo = 5;
             rig.camera->injectFault(0x1015, fault);
             EXPECT_EQ(rig.read(SettingType::EXPOSURE_TIME).code, ResultCode::SUCCESS);
             rig.camera->addProperty(enumProperty(0xD639, simcam::dt::INT32, 1024, {1024}));
         },
         SettingType::EXPOSURE_TIME,
         {valueOf(0xD639), descriptorOf(0xD03B), descriptorOf(0x500E)},
         ResultCode::SUCCESS,
         true,
         nullptr},
        {"a type without property code",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::SCENE_MODE,
         {},
         ResultCode::DOES_NOT_EXIST,
         false,
         nullptr},
        {"a property the camera lacks",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::WHITE_BALANCE,
         {descriptorOf(0x5005)},
         ResultCode::OPERATION_FAILED,
         false,
         nullptr},
        {"a value the database lacks",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) { rig.setCurrent(0x500F, 12345); },
         SettingType::SENSITIVITY,
         {descriptorOf(0x500F)},
         ResultCode::READ_ERROR,
         false,
         nullptr},
        {"colour mode by the streams",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SettingType::COLORMODE,
         {valueOf(0x5020), descriptorOf(0xD0B3)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) {
             // The value of 0x5020 picks the property that holds the colour mode, so the read
             // takes two operations, the choice first. The standard value leads to 0xD0B3; the
             // next row sets 0x20001, which leads to 0xD13E.
             EXPECT_EQ(r.current, STANDARD);
             EXPECT_EQ(r.values.size(), 5u);
         }},
        {"colour mode under the other property",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) {
             rig.setCurrent(0x5020, 0x20001);
             rig.setCurrent(0xD13E, 3);
         },
         SettingType::COLORMODE,
         {valueOf(0x5020), descriptorOf(0xD13E)},
         ResultCode::SUCCESS,
         true,
         [](const SettingResult& r) { EXPECT_EQ(r.current, NATURAL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingRig rig(c.model);
        rig.addStandardProperties();
        rig.connect();
        if (c.before) c.before(rig);
        // Drops the traffic of connecting and of `before`, which would otherwise stand ahead of
        // the row's expected operations.
        rig.takeOperations();
        // Without this, an entry left by `before` could pass for one stored by the checked read:
        // some rows have already read the same type.
        rig.service->removeCachedSetting(c.type);
        const Result answer = rig.read(c.type);
        EXPECT_EQ(rig.takeOperations(), c.operations);
        EXPECT_EQ(answer.code, c.code) << answer;
        const auto cached = rig.service->getCachedSetting(c.type);
        EXPECT_EQ(cached.has_value(), c.cached);
        if (c.code == ResultCode::SUCCESS) {
            ASSERT_TRUE(settingOf(answer));
            if (c.check) c.check(*settingOf(answer));
            // The cache keeps the camera's answer, before the coupling's rewriting.
            if (cached && c.type != SettingType::EXPOSURE_TIME) {
                EXPECT_EQ(*cached, *settingOf(answer));
            }
        } else {
            // The whole Result is compared, so a failure that carried a partial setting result
            // would not pass.
            EXPECT_EQ(answer, Result(c.code, makeResultPayload()));
        }
    }
}

// The answer comes from inside getSetting: it returns null, the waiter has its one answer on the
// calling thread, and the camera is not asked. The value list is empty here, whereas the same body
// in the table above offers AUTO, which the coupling adds after a read of 0x500E.
TEST(SettingService, ABodyWithoutApertureControlAnswersTheApertureAtOnce) {
    SettingRig rig("KAVRO ORVAN4");
    rig.addStandardProperties();
    rig.connect();
    const auto waiter = std::make_shared<ResultWaiter>();
    const auto task = rig.connection->getQueueService()->createTask(Priority::NORMAL);
    EXPECT_EQ(rig.service->getSetting(SettingType::APERTURE, task, waiter), nullptr);
    ASSERT_EQ(waiter->count(), 1u);
    EXPECT_EQ(waiter->firstThread(), std::this_thread::get_id());
    EXPECT_EQ(*waiter->wait(), makeSettingResult(SettingResult{true, UNKNOWN, UNKNOWN, {}}, std::nullopt));
    EXPECT_TRUE(rig.takeOperations().empty());
}

TEST(SettingService, ExposureTimesStayInsideTheBoundsReadBeforeThem) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    constexpr CameraModel model = CameraModel::KAVRO_TRODA;
    for (int i = 0; i < 100; ++i) {
        // Each bound change empties the service's bound; the next read must see the new one.
        const int32_t upper = 512 + 8 * i;
        // The range grows by 8 raw units at each end: the first repetition has -256 to 512, the
        // last, with i = 99, has -1048 to 1304.
        const int32_t lower = -256 - 8 * i;
        rig.setCurrent(0xD639, upper);
        rig.setCurrent(0xD625, lower);
        // The flag selects which of the two bounds is dropped. Both calls are needed, because a
        // known bound is not asked of the camera again and the read would then filter by the old
        // limits.
        rig.service->resetExposureTimeConstraint(false);
        rig.service->resetExposureTimeConstraint(true);
        const Result answer = rig.read(SettingType::EXPOSURE_TIME);
        ASSERT_TRUE(settingOf(answer)) << answer;
        const auto& values = settingOf(answer)->values;
        // More than two entries means AUTO and at least two real times. The loop below starts at 1
        // because AUTO is not compared with the bounds.
        ASSERT_GT(values.size(), 2u);
        EXPECT_EQ(values.front().value, EXPOSURE_TIME_AUTO);
        for (size_t v = 1; v < values.size(); ++v) {
            const int32_t raw = getExposureValuePropValue(model, values[v].value);
            ASSERT_TRUE(raw >= lower && raw <= upper) << "repetition " << i << ": " << values[v].name;
        }
    }
}

// Each row makes one write and compares the bytes sent, the traffic and the code. A value that is
// 0 or has no raw value is refused before sending, and then both lists are empty.
TEST(SettingService, WritesAsOneTable) {
    struct WriteCase {
        std::string name;
        std::string model;
        // Runs before connecting, unlike the `before` of the read table. Rows that inject a fault
        // rely on connect() not sending that operation itself, or the fault would be spent before
        // the write.
        std::function<void(SettingRig&)> before;
        SettingValue value;
        Ops operations;
        // One byte list for each value sent, low byte first: 400 is 0x190 and goes out as 0x90,
        // 0x01, 0, 0. Reads send no data, so a colour-mode row can have two operations and one
        // list.
        std::vector<std::vector<uint8_t>> data;
        ResultCode code;
    };
    // Colour-mode writes read 0x5020 first, since its value decides between 0xD0B3 and 0xD13E.
    // When that read is refused or brings two bytes, the choice cannot be made, so no write is
    // sent and the answer is OPERATION_FAILED.
    const std::vector<WriteCase> cases{
        {"sensitivity",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SENSITIVITY_400,
         {write(0x500F)},
         {{0x90, 0x01, 0, 0}},
         ResultCode::SUCCESS},
        {"push in 16 bits",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) {
             // Raw 80 goes out in two bytes here and in four in the next row, although the setting
             // value is the same and no descriptor is read before the write.
             rig.camera->addProperty(enumProperty(0xD010, simcam::dt::UINT16, 0, {0, 64, 80}));
         },
         SENSITIVITY_PUSH_80,
         {write(0xD010)},
         {{80, 0}},
         ResultCode::SUCCESS},
        {"push in 32 bits on the newer bodies",
         "KAVRO ORVAN5",
         [](SettingRig& rig) {
             rig.camera->addProperty(enumProperty(0xD010, simcam::dt::UINT32, 0, {0, 64, 80}));
         },
         SENSITIVITY_PUSH_80,
         {write(0xD010)},
         {{80, 0, 0, 0}},
         ResultCode::SUCCESS},
        {"a refused write",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) { rig.camera->injectFault(0x1016, simcam::Fault::respond(0x2005)); },
         SENSITIVITY_400,
         {write(0x500F)},
         {{0x90, 0x01, 0, 0}},
         ResultCode::OPERATION_FAILED},
        {"value 0", "KAVRO TRODA (Nr 441)", nullptr, UNKNOWN, {}, {}, ResultCode::INVALID_PARAMETER},
        {"a value without raw value",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         SENSITIVITY_AUTO_LOCK,
         {},
         {},
         ResultCode::DOES_NOT_EXIST},
        {"colour mode under 0xD0B3",
         "KAVRO TRODA (Nr 441)",
         nullptr,
         VIVID,
         {valueOf(0x5020), write(0xD0B3)},
         {{2, 0, 0, 0}},
         ResultCode::SUCCESS},
        {"colour mode under 0xD13E",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) { rig.setCurrent(0x5020, 0x20001); },
         MONOCHROME,
         {valueOf(0x5020), write(0xD13E)},
         {{4, 0, 0, 0}},
         ResultCode::SUCCESS},
        {"colour mode with two bytes of streams",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) { rig.camera->addProperty(enumProperty(0x5020, simcam::dt::UINT16, 1, {1})); },
         VIVID,
         {valueOf(0x5020)},
         {},
         ResultCode::OPERATION_FAILED},
        {"colour mode with the streams refused",
         "KAVRO TRODA (Nr 441)",
         [](SettingRig& rig) { rig.camera->injectFault(0x1015, simcam::Fault::respond(0x2002)); },
         VIVID,
         {valueOf(0x5020)},
         {},
         ResultCode::OPERATION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingRig rig(c.model);
        rig.addStandardProperties();
        if (c.before) c.before(rig);
        rig.connect();
        const Result answer = rig.write(c.value);
        // A refused write still has its bytes listed: the refusal is the camera's response to data
        // already sent.
        EXPECT_EQ(rig.dataOut(), c.data);
        EXPECT_EQ(rig.takeOperations(), c.operations);
        EXPECT_EQ(answer.code, c.code) << answer;
        EXPECT_FALSE(answer.payload && answer.payload->settingResult);
    }
}

TEST(SettingService, AWriteDropsTheCachedResultOnlyWhenItSucceeds) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect();
    // Reads to fill the cache, runs `before`, writes, and returns the answer with whether the
    // entry survived. The read is repeated each time because a successful write has emptied the
    // cache.
    const auto cacheAfterWrite = [&](std::function<void()> before) {
        EXPECT_EQ(rig.read(SettingType::SENSITIVITY).code, ResultCode::SUCCESS);
        if (before) before();
        const Result answer = rig.write(SENSITIVITY_400);
        return std::make_pair(answer, rig.service->getCachedSetting(SettingType::SENSITIVITY).has_value());
    };
    EXPECT_EQ(cacheAfterWrite(nullptr), std::make_pair(Result(ResultCode::SUCCESS), false));
    // A refused write leaves the camera's value as it was, so the cached result still holds and
    // stays.
    const auto refused = cacheAfterWrite([&] { rig.camera->injectFault(0x1016, simcam::Fault::respond(0x2005)); });
    EXPECT_EQ(refused.first.code, ResultCode::OPERATION_FAILED);
    EXPECT_TRUE(refused.second);

    // A write that the queue finds obsolete before it runs counts as done.
    EXPECT_EQ(rig.read(SettingType::SENSITIVITY).code, ResultCode::SUCCESS);
    rig.takeOperations();
    const auto handler = rig.connection->getQueueService()->getQHandler();
    // Must come before the write is queued: a running worker could send it before its check is
    // replaced below.
    handler->pause();
    const auto waiter = std::make_shared<ResultWaiter>();
    const auto task = rig.connection->getQueueService()->createTask(Priority::NORMAL);
    rig.service->setSetting(SENSITIVITY_100, task, waiter);
    // Reports each queued command as obsolete, so the queue drops it once the worker starts. The
    // test made the task itself in order to reach these commands.
    for (const auto& queued : task->getQCommands()) queued->obsoleteCheck = [](uint64_t) { return true; };
    handler->start();
    ASSERT_TRUE(waiter->wait());
    EXPECT_EQ(*waiter->wait(), Result(ResultCode::SUCCESS));
    EXPECT_FALSE(rig.service->getCachedSetting(SettingType::SENSITIVITY));
    EXPECT_TRUE(rig.takeOperations().empty());
}

TEST(SettingService, AValueWithoutAnEncodingIsRefusedBeforeSending) {
    // A database whose sensitivity is a 64-bit property, whose value no write can encode.
    const auto database = std::make_shared<SettingsDatabase>();
    // Changed before the rig gets the database. Type 8 is the one that the expected log line names
    // DT_UINT64.
    database->dbService->getTable(TABLE_NAME_SETTING_TYPES)
        ->executeStatement("UPDATE setting_types SET ippt_value_type = 8 WHERE xov_type = 5");
    SettingRig rig("KAVRO TRODA (Nr 441)", database);
    rig.addStandardProperties();
    rig.connect();
    ScopedLogLines log;
    EXPECT_EQ(rig.write(SENSITIVITY_400), Result(ResultCode::DOES_NOT_EXIST, makeResultPayload()));
    EXPECT_TRUE(rig.takeOperations().empty());
    EXPECT_TRUE(log->contains(LogLevel::ERROR, "IPPTSettingServiceImpl: unsupported property data type DT_UINT64"));
}

TEST(SettingService, MandatoryReadsFillTheCacheOneAfterTheOther) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.connect(true);
    // connect() cleared simcam's log after the reads; the cache shows what they read.
    for (const auto type : {SettingType::EXPOSURE_PROGRAM, SettingType::DRIVE_MODE, SettingType::FILE_FORMAT}) {
        EXPECT_TRUE(rig.service->getCachedSetting(type)) << type;
    }
    EXPECT_EQ(rig.service->getCachedSetting(SettingType::FILE_FORMAT)->current, FILE_FORMAT_JPG);
}

TEST(SettingService, SupportedSettingsFollowTheCamerasList) {
    SettingRig rig;
    rig.addStandardProperties();
    rig.camera->update([](simcam::CameraState& state) {
        // 0x1234 belongs to no setting type and is left out of the answer, while the camera's
        // order and the repeated 0x500F are kept.
        state.deviceInfo.devicePropertiesSupported = {0x500F, 0x1234, 0x5010, 0x500F};
    });
    rig.connect();
    const auto waiter = std::make_shared<ResultWaiter>();
    // Null instead of a task: the one answer is given on the calling thread before the call
    // returns.
    EXPECT_EQ(rig.service->getSupportedSettings(false, Priority::NORMAL, waiter), nullptr);
    ASSERT_EQ(waiter->count(), 1u);
    EXPECT_EQ(waiter->wait()->payload->settingTypes,
              (std::vector{SettingType::SENSITIVITY, SettingType::EXPOSURE_COMPENSATION, SettingType::SENSITIVITY}));
    EXPECT_EQ(waiter->firstThread(), std::this_thread::get_id());
}

} // namespace
} // namespace kavro_test
