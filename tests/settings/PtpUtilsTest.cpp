// The PTP utilities: settings to property codes and payloads and back, over the settings database.
#include "db/DbConstants.h"
#include "db/PObject.h"
#include "db/PTable.h"
#include "library/LibKavroImpl.h"
#include "settings/ExposureTimes.h"
#include "settings/PtpUtilsImpl.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/SettingRig.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;

// Tests PtpUtilsImpl, which turns setting types and values into property codes and payload bytes,
// and reads payloads back. The first test alters rows of a private database to reach edge cases.
// The second sends the stored values that can be told apart through building and reading, on the
// shared database. The third takes instances from a connected library and uses them after the
// library is released. A test that needs altered rows must go through databaseWith, or the change
// would reach other users of the shared database.
constexpr CameraModel TrodaModel = CameraModel::KAVRO_TRODA;

// An empty optional passes through unchanged, so "no payload" stays distinct from a payload of
// zero bytes.
std::optional<std::vector<uint8_t>> bytesOf(const std::optional<RawBuffer>& buffer) {
    if (!buffer) return std::nullopt;
    const auto span = buffer->constSpan();
    return std::vector<uint8_t>(span.begin(), span.end());
}

RawBuffer bufferOf(std::vector<uint8_t> bytes) { return RawBuffer(bytes.data(), bytes.data() + bytes.size()); }

// A database of its own, changed by `statements`.
std::shared_ptr<SettingsDatabase> databaseWith(const std::vector<std::string>& statements) {
    auto database = std::make_shared<SettingsDatabase>();
    // The table serves only as a way to run SQL; the statements name their own tables, such as
    // setting_sharpness.
    const auto table = database->dbService->getTable(TABLE_NAME_SETTING_TYPES);
    // Runs in the order given and before the database is returned, so whatever is built on it
    // starts from the altered rows.
    for (const auto& statement : statements) table->executeStatement(statement);
    return database;
}

// Each table below pairs an input with its full outcome, where an empty optional stands for a
// refusal. The refusals matter as much as the conversions: bad input has to come back empty
// without an exception reaching the caller.
TEST(PtpUtils, EdgeCasesAsOneTable) {
    // Sharpness (8-bit unsigned) low at 300, compensation -1.0 at -2, contrast as an 8-bit signed property, and an
    // exposure-time setting table that does not exist.
    const auto database = databaseWith({
        "UPDATE setting_sharpness SET ippt_value = 300 WHERE xov_name = 'SHARPNESS_LOW'",
        "UPDATE setting_exposure_compensation SET ippt_value = -2 WHERE xov_name = "
        "'EXPOSURE_COMPENSATION_NEGATIVE_1_0'",
        "UPDATE setting_types SET ippt_value_type = 1 WHERE xov_type = 30",
        "UPDATE setting_types SET table_name = 'no_such_table' WHERE xov_type = 7",
    });
    PtpUtilsImpl utils(database->dbService);

    struct PropCodeCase {
        int code;
        std::optional<SettingType> type;
    };
    // Several codes lead to the exposure time. 0x1D60C is cut to 0xD60C before the lookup, and
    // 0x1234 belongs to no setting.
    for (const auto& c : std::vector<PropCodeCase>{
             {0xD60D, SettingType::EXPOSURE_TIME},  // no row holds it
             {0x1D60C, SettingType::EXPOSURE_TIME}, // only the low 16 bits count
             {0xD03B, SettingType::EXPOSURE_TIME},
             {0x500F, SettingType::SENSITIVITY},
             {0x1234, std::nullopt},
         }) {
        EXPECT_EQ(utils.getSettingTypeFromPropCode(c.code), c.type) << std::hex << c.code;
    }
    EXPECT_EQ(utils.getDevicePropCodeFromType(SettingType::WHITE_BALANCE), 0x5005);
    EXPECT_EQ(utils.getDevicePropCodeFromType(SettingType::SCENE_MODE), std::nullopt);
    // The value alone is enough to find the property: the setting it belongs to is worked out from
    // it, and UNKNOWN belongs to none.
    EXPECT_EQ(utils.getDevicePropCodeFromValue(TrodaModel, SENSITIVITY_200), 0x500F);
    EXPECT_EQ(utils.getDevicePropCodeFromValue(TrodaModel, UNKNOWN), std::nullopt);

    // An empty `bytes` means that no payload is built. `errors` is the exact list of messages, so
    // a silent refusal (UNKNOWN) and a logged one (CONTRAST_LOW) are told apart.
    struct PayloadCase {
        SettingValue value;
        std::optional<std::vector<uint8_t>> bytes;
        std::vector<std::string> errors;
    };
    // 300 is 0x12C and keeps only its low byte, 2C. -2 as a signed 16-bit value is 0xFFFE, sent as
    // FE FF. 200 is C8 padded to the four bytes of its type.
    for (const auto& c : std::vector<PayloadCase>{
             {SHARPNESS_LOW, std::vector<uint8_t>{0x2C}, {}}, // 300 as an 8-bit value
             {EXPOSURE_COMPENSATION_NEGATIVE_1_0, std::vector<uint8_t>{0xFE, 0xFF}, {}},
             {SENSITIVITY_200, std::vector<uint8_t>{0xC8, 0, 0, 0}, {}},
             {CONTRAST_LOW, std::nullopt, {"unsupported property data type DT_INT8"}},
             {UNKNOWN, std::nullopt, {}},
         }) {
        SCOPED_TRACE(c.value);
        // A new capture for each case, so that the error of one value is not counted against the
        // next.
        ScopedLogLines log;
        EXPECT_EQ(bytesOf(utils.buildDevicePropertyValuePayload(TrodaModel, c.value)), c.bytes);
        std::vector<std::string> errors;
        for (const auto& [level, message] : log->lines()) {
            // Lines below ERROR are ignored here, so a warning does not fail a case.
            if (level >= LogLevel::ERROR) errors.push_back(message);
        }
        EXPECT_EQ(errors, c.errors);
    }

    struct ValueCase {
        SettingType type;
        std::vector<uint8_t> payload;
        std::optional<SettingValue> value;
    };
    // Payloads are read low byte first, so 09 03 00 00 is 0x309. The sensitivity 0xC9 (201) is
    // refused although 200 is close by: a single value must match a row exactly.
    for (const auto& c : std::vector<ValueCase>{
             // The exposure time converts through the model's table: its setting table is never opened.
             {SettingType::EXPOSURE_TIME, {0, 0, 0, 0}, lookupExposureValue(TrodaModel, 0)},
             {SettingType::EXPOSURE_TIME, {0x09, 0x03, 0, 0}, lookupExposureValue(TrodaModel, 0x309)},
             {SettingType::SENSITIVITY, {0xC8, 0, 0, 0}, SENSITIVITY_200},
             {SettingType::SENSITIVITY, {0xC9, 0, 0, 0}, std::nullopt}, // no row holds it
             {SettingType::SENSITIVITY, {0xC8, 0}, std::nullopt},       // short of the type
             {SettingType::SCENE_MODE, {0, 0, 0, 0}, std::nullopt},     // no PTP data type: the database throws
         }) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(utils.getSettingValueFromPayload(TrodaModel, c.type, bufferOf(c.payload)), c.value);
    }

    const auto descriptor = enumProperty(0x500F, simcam::dt::UINT32, 200, {100, 200}).encode();
    // The type passed in does not decide the outcome. The dataset carries code 0x500F, so it is
    // read as sensitivity even when the caller says APERTURE, and both calls give equal results.
    const auto result = utils.getSettingResultFromPayload(TrodaModel, SettingType::APERTURE, bufferOf(descriptor));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->current, SENSITIVITY_200);
    EXPECT_EQ(utils.getSettingResultFromPayload(TrodaModel, SettingType::SENSITIVITY, bufferOf(descriptor)), result);
    // The first five bytes hold the code, the data type and GetSet but no values, so the dataset
    // is refused.
    EXPECT_FALSE(utils.getSettingResultFromPayload(TrodaModel, SettingType::SENSITIVITY,
                                                   bufferOf({descriptor.begin(), descriptor.begin() + 5})));
}

// Builds a payload for each stored value and reads it back. Rows that cannot come back as
// themselves are left out: raw values that are not integers, are shared by several rows, or do not
// fit the data type.
TEST(PtpUtils, EveryValueOfTheDatabaseSurvivesTheRoundTrip) {
    const auto database = SettingRig::sharedDatabase();
    PtpUtilsImpl utils(database->dbService);
    // Counts the values really compared, since the skips below could otherwise empty the test
    // unnoticed.
    size_t checked = 0;
    for (auto& type : database->dbService->getTable(TABLE_NAME_SETTING_TYPES)->getAll()) {
        auto& typeData = type.getDataMap();
        if (typeData[COL_IPPT_PROPERTY_CODE].is_null() || typeData[COL_IPPT_VALUE_TYPE].is_null() ||
            typeData[COL_TABLE_NAME].is_null() || typeData[COL_TABLE_NAME].string_value().empty()) {
            continue; // no vendor property, or no table of values
        }
        const auto settingType = static_cast<SettingType>(typeData[COL_XOV_TYPE].int_value());
        const auto dataType = static_cast<IPPTDataType>(typeData[COL_IPPT_VALUE_TYPE].int_value());
        // The setting tables number their values from their own base. Adding this offset gives the
        // SettingValue, as done for each row below.
        const int offset = typeData[COL_XOV_FIRST_VALUE_OFFSET].int_value();
        // The exposure time converts through the model's table and not through a setting table, so
        // its rows are taken from there.
        if (typeData[COL_IPPT_PROPERTY_CODE].int_value() == 0xD03B) {
            for (const auto& row : getTableForCamera(TrodaModel)) {
                const auto payload = utils.buildDevicePropertyValuePayload(TrodaModel, row.value);
                EXPECT_EQ(utils.getSettingValueFromPayload(TrodaModel, settingType, *payload), row.value) << row.value;
                ++checked;
            }
            continue;
        }
        // The range of raw values that survives the data type. DT_UINT32 stops at the int32
        // maximum because values are converted to int, where larger ones would turn negative. The
        // default range of 1 to 0 is empty: every integer is below 1 or above 0, so all rows of
        // such a type are skipped.
        const auto [low, high] = [&]() -> std::pair<int64_t, int64_t> {
            switch (dataType) {
            case DT_UINT8: return {0, 255};
            case DT_INT16: return {-32768, 32767};
            case DT_UINT16: return {0, 65535};
            case DT_INT32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
            case DT_UINT32: return {0, std::numeric_limits<int32_t>::max()};
            default: return {1, 0};
            }
        }();
        auto rows = database->dbService->getTable(typeData[COL_TABLE_NAME].string_value())->getAll();
        // Filled completely before the second pass, because a row can only be called unique once
        // all rows are counted. Two rows with the same raw value cannot both be what a payload
        // reads back to.
        std::map<int64_t, int> uses;
        for (auto& row : rows) {
            const auto& raw = row.getDataMap()[COL_IPPT_VALUE];
            if (raw.type() == dbapi::Value::Type::INT) ++uses[raw.int64_value()];
        }
        for (auto& row : rows) {
            const auto& raw = row.getDataMap()[COL_IPPT_VALUE];
            if (raw.type() != dbapi::Value::Type::INT || uses[raw.int64_value()] != 1) continue;
            // A raw value outside the range would be cut when sent, as 300 in 8 bits becomes 44,
            // and would not read back as the same row.
            if (raw.int64_value() < low || raw.int64_value() > high) continue;
            const auto value = static_cast<SettingValue>(offset + row.getDataMap()[COL_XOV_VALUE].int_value());
            const auto payload = utils.buildDevicePropertyValuePayload(TrodaModel, value);
            // The payload is dereferenced next, so a missing one ends the test here.
            ASSERT_TRUE(payload) << value;
            EXPECT_EQ(utils.getSettingValueFromPayload(TrodaModel, settingType, *payload), value) << value;
            ++checked;
        }
    }
    // Fails if changed data or a wider skip condition leaves too few values to compare.
    EXPECT_GT(checked, 300u);
}

TEST(PtpUtils, TheLibraryHandsOutANewOneThatOutlivesTheCamera) {
    ConnectRig camera;
    camera.setModel("KAVRO TRODA (Nr 441)");
    TempDir folder;
    auto library = std::make_shared<LibKavroImpl>(
        folder.path().string(), folder.path().string(), std::make_shared<RecordingLogClient>(), nullptr, nullptr,
        nullptr, std::map<FeatureFlag, std::set<CameraModel>>{}, false, false, nullptr, camera.delegate);
    CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    library->getConnectionService()->connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    // Checked straight after connect() returns: the attempt has already reported its one final
    // outcome, and the utilities are asked for only then.
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    const auto first = library->getPtpUtils();
    const auto second = library->getPtpUtils();
    ASSERT_TRUE(first && second);
    // Each call gives a separate object, so callers share no instance.
    EXPECT_NE(first, second);
    library->getConnectionService()->disconnect(DisconnectMethod::NORMAL);
    // Gives up the test's only reference to the library. Both objects are used afterwards, so they
    // must not rely on the library or its connection still being there.
    library.reset();
    EXPECT_EQ(first->getDevicePropCodeFromValue(TrodaModel, SENSITIVITY_200), 0x500F);
    // The second object is used as well, and for a different operation, so that both the code
    // lookup and the payload building are shown to work after the release.
    EXPECT_EQ(bytesOf(second->buildDevicePropertyValuePayload(TrodaModel, SENSITIVITY_200)),
              (std::vector<uint8_t>{0xC8, 0, 0, 0}));
}

} // namespace
} // namespace kavro_test
