// DevicePropDesc datasets, made by simcam's encoder (or given raw), read into setting results.
#include "settings/ExposureTimes.h"
#include "settings/IPPTSettingUtils.h"
#include "simcam/Model.h"
#include "support/SettingRig.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;

// Checks the conversion between property bytes and setting values, in both directions. Most tests
// build a simcam property, encode it and pass the bytes, the settings database and this model to
// parseDevicePropDescResponse; the others call the single-value lookups directly. The last test
// holds both paths against each other. compensation() is the base dataset: tests change its fields
// before encoding, patch single bytes of the encoded form, or cut it short. The database is
// shared, so a test here must not change its rows.
constexpr CameraModel Model = CameraModel::KAVRO_TRODA;

// The weak pointer keeps nothing alive. The calls work because something other than the pointer
// used here holds the shared database.
std::weak_ptr<DbService> db() { return SettingRig::sharedDatabase()->dbService; }

std::vector<uint8_t> bytesOf(const simcam::PropertyDesc& property) { return property.encode(); }

// The worked example: exposure compensation at -1.0 of -1.0, 0, +1.0 and +1.2 (which has no row).
simcam::PropertyDesc compensation() { return enumProperty(0x5010, simcam::dt::INT16, -1000, {-1000, 0, 1000, 1200}); }

// Patches the encoded bytes instead of a field. The dataset opens with a two-byte property code
// and a two-byte data type, low byte first (10 50, then 03 00), so the GetSet byte sits at index
// 4.
std::vector<uint8_t> withGetSet(uint8_t getSet) {
    auto bytes = bytesOf(compensation());
    bytes[4] = getSet;
    return bytes;
}

// One dataset and what must come of it. Result and log are judged separately, because some
// refusals log a line and others stay silent.
struct DescriptorCase {
    std::string name;
    std::vector<uint8_t> bytes;
    // When set, this code replaces the one in the dataset's first two bytes for finding the
    // conversion table.
    std::optional<IPPTKavroPropCode> codeOverride;
    // Empty means the whole dataset is refused, which differs from a result whose value list is
    // empty.
    std::optional<SettingResult> expected;
    std::string logLine; // the one line expected, or empty for none at WARN and above
};

TEST(PropertyDescriptor, ReadsDatasetsAsTheCameraSendsThem) {
    // The raw value 1200 has no row, so it is left out of the list without spoiling the rest: four
    // values go in and three come out. Current and default are both -1.0 here.
    const SettingResult example{false,
                                EXPOSURE_COMPENSATION_NEGATIVE_1_0,
                                EXPOSURE_COMPENSATION_NEGATIVE_1_0,
                                {{EXPOSURE_COMPENSATION_NEGATIVE_1_0, "EXPOSURE_COMPENSATION_NEGATIVE_1_0"},
                                 {EXPOSURE_COMPENSATION_0, "EXPOSURE_COMPENSATION_0"},
                                 {EXPOSURE_COMPENSATION_1_0, "EXPOSURE_COMPENSATION_1_0"}}};
    SettingResult readOnly = example;
    readOnly.readOnly = true;
    // A default that differs from the current value, since the plain example could not show the
    // two being swapped.
    auto defaultZero = compensation();
    defaultZero.factoryDefault = simcam::PtpValue::integer(simcam::dt::INT16, 0);
    SettingResult exampleWithDefaultZero = example;
    exampleWithDefaultZero.defaultValue = EXPOSURE_COMPENSATION_0;
    // Keeps the enumeration form but with a count of 0. That is a valid dataset and gives an empty
    // list, not a refusal.
    auto noValues = compensation();
    noValues.form = std::vector<simcam::PtpValue>{};
    // Sensitivity 200 of 100, 200 and 400, as a live property that the static one's table converts.
    auto live = enumProperty(0xD610, simcam::dt::UINT32, 200, {100, 200, 400});
    const SettingResult sensitivity{false,
                                    SENSITIVITY_200,
                                    SENSITIVITY_200,
                                    {{SENSITIVITY_100, "SENSITIVITY_100"},
                                     {SENSITIVITY_200, "SENSITIVITY_200"},
                                     {SENSITIVITY_400, "SENSITIVITY_400"}}};
    // A count of 5 with four values behind it.
    std::vector<uint8_t> int64(22, 0);
    // Code 0x5010 with data type 7. The 22 bytes are a complete dataset (2 code, 2 type, 1 GetSet,
    // 8 default, 8 current, 1 form flag), so it is refused for its type and not for its length,
    // and no "not enough data" line may appear.
    int64[0] = 0x10, int64[1] = 0x50, int64[2] = 0x07;
    auto overCounted = bytesOf(compensation());
    // Index 10 is the low byte of the count: 2 code, 2 type, 1 GetSet, 2 default, 2 current and 1
    // form flag come before it. Raising it from 4 to 5 makes the parser want two bytes more than
    // there are.
    overCounted[10] = 5;

    const std::vector<DescriptorCase> cases{
        {"the worked example, default 0", bytesOf(defaultZero), std::nullopt, exampleWithDefaultZero, ""},
        {"GetSet 1 is settable", withGetSet(1), std::nullopt, example, ""},
        {"GetSet 2 is settable", withGetSet(2), std::nullopt, example, ""},
        {"GetSet 0 is read-only", withGetSet(0), std::nullopt, readOnly, ""},
        {"four bytes",
         {0x10, 0x50, 0x03, 0x00},
         std::nullopt,
         std::nullopt,
         "parseDevicePropDescResponse: not enough data"},
        {"a string property",
         {0x10, 0x50, 0xFF, 0xFF, 1, 1, 0, 0, 1, 0, 0, 0},
         std::nullopt,
         std::nullopt,
         "parseDevicePropDescResponse: unknown data type "},
        {"INT8 has no conversion", {0x10, 0x50, 0x01, 0x00, 1, 0, 0, 0}, std::nullopt, std::nullopt, ""},
        {"INT64 has no conversion", int64, std::nullopt, std::nullopt, ""},
        {"a count beyond the bytes", overCounted, std::nullopt, std::nullopt,
         "parseDevicePropDescResponse: not enough data"},
        {"count 0", bytesOf(noValues), std::nullopt,
         SettingResult{false, EXPOSURE_COMPENSATION_NEGATIVE_1_0, EXPOSURE_COMPENSATION_NEGATIVE_1_0, {}}, ""},
        {"override 0xD610 as 0x500F", bytesOf(live), IPPTKavroPropCode{0x500F}, sensitivity, ""},
        {"0xD610 without override is unknown", bytesOf(live), std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case is judged on its own lines only.
        ScopedLogLines log;
        // The two empty arguments before the override are the upper and lower bounds, which matter
        // for generated exposure time lists.
        const auto parsed = IPPTSettingUtils::parseDevicePropDescResponse(db(), Model, c.bytes, std::nullopt,
                                                                          std::nullopt, c.codeOverride);
        EXPECT_EQ(parsed, c.expected);
        std::vector<std::string> loud;
        for (const auto& [level, text] : log->lines()) {
            if (level >= LogLevel::WARN) loud.push_back(text);
        }
        if (c.logLine.empty()) {
            // The streamed text is evaluated only when the check fails, so front() is not reached
            // on an empty list.
            EXPECT_TRUE(loud.empty()) << loud.front();
        } else {
            // Must stop the test on failure, because front() on the next line needs an element.
            ASSERT_EQ(loud.size(), 1u);
            EXPECT_EQ(loud.front(), c.logLine);
        }
    }
}

TEST(PropertyDescriptor, EveryTruncationOfADatasetIsRefused) {
    const auto whole = bytesOf(compensation());
    // The whole dataset has to parse first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(IPPTSettingUtils::parseDevicePropDescResponse(db(), Model, whole, {}, {}, {}));
    // The dataset has 20 bytes: 10 up to the form flag, 2 for the count and 8 for four values. The
    // longest cut, 19 bytes, splits only the last value, 1200, which has no row anyway, and must
    // still be refused.
    for (size_t size = 0; size < whole.size(); ++size) {
        // A copy of exactly `size` bytes, so that the sanitizer sees any read beyond them.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(IPPTSettingUtils::parseDevicePropDescResponse(db(), Model, cut, {}, {}, {})) << size << " bytes";
    }
}

TEST(PropertyDescriptor, AGeneratedExposureTimeListStaysInsideTheBounds) {
    // A range form: the camera's own list is generated from the model's table, between the camera's bounds.
    simcam::PropertyDesc time;
    time.code = 0xD03B;
    time.current = simcam::PtpValue::integer(simcam::dt::INT32, 0);
    time.factoryDefault = time.current;
    // Wider on both sides than the bounds passed to the parser, so a row that the range admits and
    // the bounds exclude would fail the loop below.
    time.form = simcam::PropertyDesc::Range{simcam::PtpValue::integer(simcam::dt::INT32, -4096),
                                            simcam::PtpValue::integer(simcam::dt::INT32, 4096),
                                            simcam::PtpValue::integer(simcam::dt::INT32, 1)};
    const int32_t upper = 1024;
    const int32_t lower = -768;
    // The upper bound comes before the lower one in this call.
    const auto parsed = IPPTSettingUtils::parseDevicePropDescResponse(db(), Model, bytesOf(time), upper, lower, {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->current, lookupExposureValue(Model, 0));
    // Keeps the loop from passing on an empty or nearly empty list.
    ASSERT_GT(parsed->values.size(), 5u);
    for (const auto& value : parsed->values) {
        // Converts each offered value back to its raw number, since the result carries no raw
        // values. Both bounds are inclusive: -768 and 1024 would pass.
        const int32_t raw = getExposureValuePropValue(Model, value.value);
        EXPECT_TRUE(raw >= lower && raw <= upper) << value.name << " " << raw;
        EXPECT_EQ(value.name, toString(value.value));
    }
    // Every row of the table inside the bounds is offered.
    size_t inside = 0;
    // Each row adds 1 or 0. The loop above shows that nothing outside got in; the equal count
    // shows that no row inside was dropped.
    for (const auto& row : getTableForCamera(Model)) inside += row.propValue >= lower && row.propValue <= upper;
    EXPECT_EQ(parsed->values.size(), inside);
}

// The same all-ones bytes give different numbers depending on type: two bytes are -1 when signed
// and 65535 when unsigned. A length shorter than the type gives no value instead of a partial one.
TEST(PropertyDescriptor, RawValuesConvertByTheirType) {
    const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        IPPTDataType type;
        unsigned long long length;
        std::optional<int> expected;
    };
    // The result is an int, so DT_UINT32 keeps its 32 bits and 0xFFFFFFFF comes back as -1.
    for (const auto& c : std::vector<Case>{{DT_INT16, 2, -1},
                                           {DT_UINT16, 2, 65535},
                                           {DT_INT16, 1, std::nullopt},
                                           {DT_UINT8, 1, 255},
                                           {DT_UINT32, 4, -1},
                                           {DT_INT32, 3, std::nullopt},
                                           {DT_INT8, 1, std::nullopt},
                                           {DT_UINT64, 8, std::nullopt}}) {
        EXPECT_EQ(IPPTSettingUtils::propValueToInt32(c.type, ones, c.length), c.expected) << c.type << " " << c.length;
    }
}

TEST(PropertyDescriptor, SettingsAndValuesMapToPropertiesAndBack) {
    ScopedLogLines log;
    EXPECT_EQ(IPPTSettingUtils::lookupIpptPropCode(db(), SettingType::SENSITIVITY), 0x500F);
    // Code 0 is a real answer for COLORMODE and must not be taken for "not found", which is the
    // empty result on the next line.
    EXPECT_EQ(IPPTSettingUtils::lookupIpptPropCode(db(), SettingType::COLORMODE), 0);
    EXPECT_EQ(IPPTSettingUtils::lookupIpptPropCode(db(), SettingType::SCENE_MODE), std::nullopt);
    // One line for three lookups: only the failed one logs. The check also guards front() below.
    ASSERT_EQ(log->lines().size(), 1u);
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(log->lines().front().second.rfind("lookupIpptPropCode: ", 0), 0u);
    EXPECT_EQ(IPPTSettingUtils::lookupSettingTypeFromPropCode(db(), 0), SettingType::COLORMODE);
    EXPECT_EQ(IPPTSettingUtils::lookupSettingTypeFromPropCode(db(), 0x1234), std::nullopt);

    EXPECT_EQ(IPPTSettingUtils::lookupIPPTPropValue(db(), Model, SENSITIVITY_200),
              (IPPTPropValue{0x500F, 200, DT_UINT32}));
    EXPECT_EQ(IPPTSettingUtils::lookupIPPTPropValue(db(), Model, EXPOSURE_COMPENSATION_NEGATIVE_1_0),
              (IPPTPropValue{0x5010, -1000, DT_INT16}));
    const SettingValue second = lookupExposureValue(Model, 0);
    EXPECT_EQ(IPPTSettingUtils::lookupIPPTPropValue(db(), Model, second), (IPPTPropValue{0xD03B, 0, DT_INT32}));
    EXPECT_EQ(IPPTSettingUtils::lookupIPPTPropValue(db(), Model, UNKNOWN), std::nullopt);

    // The exposure time always answers from its table; other properties need their row.
    const uint8_t raw[] = {0x00, 0x01, 0x00, 0x00};
    // The raw bytes are 256, low byte first. The last argument permits the nearest row; it is
    // false here, yet the exposure time still answers.
    EXPECT_TRUE(IPPTSettingUtils::lookupPtpSettingValue(db(), Model, 0xD03B, raw, DT_INT32, false));
    EXPECT_FALSE(IPPTSettingUtils::lookupPtpSettingValue(db(), Model, 0x5010, raw, DT_INT32, false));
    // 256 has no row of its own: only a generated list takes the nearest (250).
    EXPECT_FALSE(IPPTSettingUtils::lookupPtpSettingValue(db(), Model, 0x500F, raw, DT_UINT32, false));
    EXPECT_EQ(IPPTSettingUtils::lookupPtpSettingValue(db(), Model, 0x500F, raw, DT_UINT32, true),
              (SettingValueInfo{SENSITIVITY_250, "SENSITIVITY_250"}));
}

TEST(PropertyDescriptor, AGeneratedListConvertsAsSingleValuesDo) {
    // Apertures are stored in fractions of the camera's unit, so most raw values take the nearest row; a whole
    // dataset must convert every value as the single-value lookup does.
    for (int32_t raw = -64; raw <= 3000; raw += 13) {
        const auto property = enumProperty(0xD03C, simcam::dt::INT32, raw, {raw});
        const auto parsed = IPPTSettingUtils::parseDevicePropDescResponse(db(), Model, bytesOf(property), {}, {}, {});
        // Splits the number low byte first, as the encoder does: -64 becomes C0 FF FF FF.
        const uint8_t bytes[] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                                 static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
        // The nearest row has to be permitted explicitly here, whereas the parser does so for this
        // property by itself.
        const auto single = IPPTSettingUtils::lookupPtpSettingValue(db(), Model, 0xD03C, bytes, DT_INT32, true);
        // Both results are dereferenced below, so the test stops if either is empty.
        ASSERT_TRUE(parsed && single) << raw;
        EXPECT_EQ(parsed->current, single->value) << raw;
        EXPECT_EQ(parsed->values, std::vector{*single}) << raw;
    }
}

} // namespace
} // namespace kavro_test
