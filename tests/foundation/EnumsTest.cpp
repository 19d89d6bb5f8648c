/*
 * Checks that enumerators keep their numbers and that their names come out the same through the
 * stream operator, fmt and toString. Tables drive the tests: one walks whole enumerations from 0
 * to their last value, one feeds in numbers that have no enumerator, and two pin chosen
 * SettingType and SettingValue numbers. The row macros build the expected name from the enumerator
 * token itself, while the expected number is typed by hand, so a renumbering fails a comparison
 * instead of changing both sides. Two further tests cover toString for FileFormat and how the
 * stream operator treats width, fill and a failed stream.
 */
#include <cctype>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/Enums.h"
#include "foundation/Formatters.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

using namespace libkavro;

namespace {

// Takes the number rather than the enumerator, so the same helper serves named values and numbers
// outside the enumeration. The language defines such a cast for any number the underlying type can
// hold only if that type is fixed.
template <typename E>
std::string printed(int32_t value) {
    std::ostringstream out;
    out << static_cast<E>(value);
    return out.str();
}

// Has the same signature as printed, so that for any enumeration both fit the plain function
// pointers in EnumCase. It goes through the fmt formatter instead of the stream operator, which
// makes the two outputs independent to compare.
template <typename E>
std::string formatted(int32_t value) {
    return fmt::format("{}", static_cast<E>(value));
}

// Holds one enumeration with its type erased: the two function pointers carry the type, and the
// rest is numbers and text. That lets unrelated enumerations share one array and one loop.
struct EnumCase {
    const char* enumeration;
    // Points to printed<E>; it accepts numbers the enumeration may not name, as the loop passes
    // plain integers.
    std::string (*print)(int32_t);
    std::string (*format)(int32_t);
    int32_t firstValue;
    // Taken from the LAST enumerator by the compiler, so it moves when the enumeration is
    // renumbered; it also bounds the loop over the values.
    int32_t lastValue;
    // Typed by hand in the row. Comparing it with lastValue is what reveals an enumerator inserted
    // or removed before the last one.
    int32_t expectedLastValue;
    // Stringised from the same macro argument that gives firstValue, so name and number cannot
    // refer to different enumerators.
    const char* firstName;
    const char* lastName;
};

// The printed name of an enumerator is its name in code, so the rows name each enumerator once.
#define ENUM_CASE(E, FIRST, LAST, LAST_VALUE)                                                                          \
    EnumCase {                                                                                                         \
#E, printed < E>, formatted < E>, static_cast < int32_t>(E::FIRST), static_cast < int32_t>(E::LAST),           \
            LAST_VALUE, #FIRST, #LAST                                                                                  \
    }

// Appending an enumerator means changing both LAST and the number in its row, because the walk
// stops at LAST. For example, the AutoFocusMode row expands to first value 0, last value 1 and the
// names "AUTO" and "TOUCH". RemoteFunction names PAIRING twice: it is first and last at once, so
// its walk visits just the value 0.
const EnumCase enumCases[] = {
    ENUM_CASE(AutoFocusMode, AUTO, TOUCH, 1),
    ENUM_CASE(AutoFocusState, STANDBY, UNKNOWN, 4),
    ENUM_CASE(CaiValidationResultCode, VALID, INVALIDASSET, 6),
    ENUM_CASE(CameraMessage, CHANGE_TO_MF, SD_BROWSE_FAILED_NO_SUCH_OBJECT, 2),
    ENUM_CASE(CameraModel, UNKNOWN, KAVRO_MULDEX, 28),
    ENUM_CASE(CameraStorage, SD_CARD, EXTERNAL, 4),
    ENUM_CASE(CaptureMode, PHOTO, VIDEO, 1),
    ENUM_CASE(ConnectionMethod, UNKNOWN, BLUETOOTH, 3),
    ENUM_CASE(ConnectionState, UNKNOWN, CONNECTED, 5),
    ENUM_CASE(DisconnectMethod, NORMAL, WIFI_OFF, 2),
    ENUM_CASE(DiscoveryEventType, CAMERAFOUND, CAMERALOST, 1),
    ENUM_CASE(DownloadSupported, NEVER, YES, 2),
    ENUM_CASE(EventType, UNKNOWN, LTM_STRENGTH_CHANGED, 68),
    ENUM_CASE(Feature, LIVE_VIEW_ZOOM, DIGITAL_ZOOM, 11),
    ENUM_CASE(FeatureFlag, EPPN_OPTIMISED_MEDIA_INDEXING, VERBOSE_PTP_LOGGING, 5),
    ENUM_CASE(FileFormat, RES320_THUMB, VIDEO, 9),
    ENUM_CASE(FocalLength, FOCAL_LENGTH_HIDE, FOCAL_LENGTH_X1_7, 5),
    ENUM_CASE(ImageOrientation, UNKNOWN, LEFT, 4),
    ENUM_CASE(InfoType, BATTERY_LEVEL, REMAINING_VIDEO_TIME, 2),
    ENUM_CASE(KLogLutSlot, LUT1_EVF_LCD, LUT3_HDMI, 5),
    ENUM_CASE(LoadedFrom, CAMERA, CACHE, 1),
    ENUM_CASE(LogLevel, TRACE, FATAL, 5),
    ENUM_CASE(Priority, REAL_TIME, BACKGROUND, 4),
    ENUM_CASE(Protocol, IPPT, EPPC, 3),
    ENUM_CASE(RemoteFunction, PAIRING, PAIRING, 0),
    ENUM_CASE(RemoteStatus, FAILED, SUCCESSFUL, 1),
    ENUM_CASE(RemovalRequirement, MUST_BE_REMOVED, DO_NOT_REMOVE, 1),
    ENUM_CASE(Rotation, NONE, ROTATED270, 3),
    ENUM_CASE(SortDirection, ASCENDING, DESCENDING, 1),
    ENUM_CASE(StorageOption, PTP_OFF, UNKNOWN, 14),
    ENUM_CASE(StreamFocusItemType, FRAME, CROSS, 1),
    ENUM_CASE(WifiEncryption, WPA, WEP, 1),
    ENUM_CASE(SettingType, UNKNOWN, LTM_STRENGTH, 53),
    ENUM_CASE(SettingValue, UNKNOWN, LTM_STRENGTH_STRONG, 796),
};

// Walks the numbers 0 to lastValue inclusive and proves there are no gaps without listing the
// names. A gap would show in one of two ways: as a printed number, which does not start with a
// capital, or as the name of another value, which makes the set of names too small.
TEST(EnumsTest, EveryEnumerationRunsFromZeroToItsLastValueWithDistinctNames) {
    for (const auto& c : enumCases) {
        // Adds the enumeration's name to failures inside the loop, which otherwise show only
        // numbers and texts.
        SCOPED_TRACE(c.enumeration);
        EXPECT_EQ(c.firstValue, 0);
        EXPECT_EQ(c.lastValue, c.expectedLastValue);
        EXPECT_EQ(c.print(0), c.firstName);
        EXPECT_EQ(c.print(c.lastValue), c.lastName);
        std::set<std::string> names;
        for (int32_t value = 0; value <= c.lastValue; ++value) {
            const std::string name = c.print(value);
            // A number printed in place of a name, such as "29" or "-3", fails the capital test.
            // The cast to unsigned char is required because isupper is undefined for a negative
            // char.
            EXPECT_TRUE(!name.empty() && std::isupper(static_cast<unsigned char>(name[0]))) << value << ": " << name;
            EXPECT_EQ(c.format(value), name);
            names.insert(name);
        }
        // The set drops repeats, so its size equals the count of values only if the names differ.
        // For AutoFocusState the last value is 4 and five names are expected.
        EXPECT_EQ(names.size(), static_cast<size_t>(c.lastValue) + 1);
    }
}

// Stores the text already printed, not the value, so rows for different enumerations fit one
// array. The printing happens while the array is being built.
struct UnnamedCase {
    std::string printed;
    const char* expected;
};

// Fixes the fallback of each listed enumeration for numbers without a name. Several rows sit
// directly past the last value, where an off-by-one in a bounds test would show: SettingType 54
// after 53, SettingValue 797 after 796, CameraModel 29 after 28 and StorageOption 15 after 14.
// Negative rows cover the lower bound.
TEST(EnumsTest, NumbersThatAreNoEnumeratorPrintAsTheirRuleSays) {
    const UnnamedCase cases[] = {
        // Two-valued enumerations: every number but 0 is the second value.
        {printed<AutoFocusMode>(-1), "TOUCH"},
        {printed<CaptureMode>(7), "VIDEO"},
        {printed<DiscoveryEventType>(2), "CAMERALOST"},
        {printed<LoadedFrom>(100), "CACHE"},
        {printed<RemoteStatus>(-5), "SUCCESSFUL"},
        {printed<RemovalRequirement>(2), "DO_NOT_REMOVE"},
        {printed<SortDirection>(3), "DESCENDING"},
        {printed<StreamFocusItemType>(9), "CROSS"},
        {printed<WifiEncryption>(2), "WEP"},
        // Every number but 1 and 2 is the first value.
        {printed<CameraMessage>(9), "CHANGE_TO_MF"},
        {printed<DisconnectMethod>(3), "NORMAL"},
        {printed<DownloadSupported>(-1), "NEVER"},
        {printed<InfoType>(3), "BATTERY_LEVEL"},
        {printed<RemoteFunction>(4), "PAIRING"},
        {printed<SettingType>(54), "UNKNOWN"},
        {printed<SettingType>(-1), "UNKNOWN"},
        {printed<SettingValue>(797), "UNKNOWN"},
        {printed<SettingValue>(-2), "UNKNOWN"},
        // The others print the number; they never read outside their names.
        {printed<CameraModel>(29), "29"},
        {printed<EventType>(-3), "-3"},
        {printed<StorageOption>(15), "15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed, c.expected);
    }
}

// The text a catalogue listing logs without a stream: what the stream operator writes, numbers outside included.
TEST(EnumsTest, FileFormatTextIsWhatItPrints) {
    // The last FileFormat value is 9, so the range takes in all named values plus one number on
    // either side, -1 and 10.
    for (int32_t value = -1; value <= 10; ++value) {
        EXPECT_EQ(toString(static_cast<FileFormat>(value)), printed<FileFormat>(value)) << value;
    }
}

// The operator must behave like a formatted insertion and honour the stream's state. Width applies
// to one insertion and then returns to 0, while alignment and fill stay set.
TEST(EnumsTest, NamesAreFormattedWrites) {
    std::ostringstream out;
    out << std::setw(8) << LogLevel::INFO << '|' << std::left << std::setfill('.') << std::setw(10)
        << SettingValue::LOOK_1 << LogLevel::WARN;
    // INFO is padded on the left to 8 characters. LOOK_1 has 6 characters and gets 4 dots on the
    // right to reach 10. WARN gets none, since the width was used up, although the dot is still
    // the fill character.
    EXPECT_EQ(out.str(), "    INFO|LOOK_1....WARN");

    // With badbit set, a formatted insertion must write nothing. An operator that put characters
    // straight into the stream buffer would leave text here.
    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    failed << EventType::IMAGE_CAPTURED << SettingType::KAVRO_LOOK;
    EXPECT_EQ(failed.str(), "");
}

TEST(EnumsTest, SettingTypesAndOnesWithoutValues) {
    const struct {
        SettingType type;
        // Written out by hand; deriving it from type would make the comparison below always hold.
        int32_t number;
        const char* name;
    } cases[] = {
        {SettingType::UNKNOWN, 0, "UNKNOWN"},
        {SettingType::EXPOSURE_PROGRAM, 1, "EXPOSURE_PROGRAM"},
        {SettingType::EXPOSURE_TIME, 7, "EXPOSURE_TIME"},
        {SettingType::APERTURE, 10, "APERTURE"},
        {SettingType::KAVRO_LOOK, 44, "KAVRO_LOOK"},
        {SettingType::COPYRIGHT, 47, "COPYRIGHT"},
        {SettingType::COPYRIGHT_NAME, 48, "COPYRIGHT_NAME"},
        {SettingType::COPYRIGHT_ARTIST, 49, "COPYRIGHT_ARTIST"},
        {SettingType::CONTENT_AUTHENTICITY, 50, "CONTENT_AUTHENTICITY"},
        {SettingType::LTM_STRENGTH, 53, "LTM_STRENGTH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int32_t>(c.type), c.number) << c.name;
        EXPECT_EQ(toString(c.type), c.name);
    }
}

// Ties an enumerator to its hand-written number and its name. Unlike EnumCase it needs no type
// erasure, since all rows are of SettingValue.
struct SettingValueCase {
    SettingValue value;
    int32_t number;
    const char* name;
};

// Uses the one token as enumerator and as text: SETTING_VALUE(LOOK_1, 768) becomes
// SettingValue::LOOK_1, 768 and "LOOK_1". A misspelt name therefore fails to compile.
#define SETTING_VALUE(NAME, NUMBER)                                                                                    \
    SettingValueCase { SettingValue::NAME, NUMBER, #NAME }

// The numbers code relies on, and the first and last value of every setting type. Value 783 ends COPYRIGHT and 784
// starts CONTENT_AUTHENTICITY: the two copyright text types in between own no values.
const SettingValueCase settingValueCases[] = {
    SETTING_VALUE(UNKNOWN, 0),
    SETTING_VALUE(EXPOSURE_PROGRAM_MANUAL, 1),
    SETTING_VALUE(EXPOSURE_PROGRAM_APERTURE_PRIORITY, 2),
    SETTING_VALUE(EXPOSURE_PROGRAM_BULB, 3),
    SETTING_VALUE(EXPOSURE_PROGRAM_INTELLIGENT_AUTO, 11),
    SETTING_VALUE(WHITE_BALANCE_AUTO, 12),
    SETTING_VALUE(WHITE_BALANCE_WHITE_SET4, 29),
    SETTING_VALUE(WHITE_BALANCE_COLOR_TEMPERATURE_2000, 30),
    SETTING_VALUE(WHITE_BALANCE_COLOR_TEMPERATURE_13100, 97),
    SETTING_VALUE(EXPOSURE_SIMULATION_OFF, 98),
    SETTING_VALUE(EXPOSURE_SIMULATION_ON, 99),
    SETTING_VALUE(SENSITIVITY_AUTO, 100),
    SETTING_VALUE(SENSITIVITY_AUTO_LOCK, 101),
    SETTING_VALUE(SENSITIVITY_400000, 182),
    SETTING_VALUE(EXPOSURE_COMPENSATION_NEGATIVE_5_0, 183),
    SETTING_VALUE(EXPOSURE_COMPENSATION_5_0, 219),
    SETTING_VALUE(EXPOSURE_TIME_AUTO, 220),
    SETTING_VALUE(EXPOSURE_TIME_1_DIV_125, 256),
    SETTING_VALUE(EXPOSURE_TIME_64M, 336),
    SETTING_VALUE(DRIVE_MODE_SINGLE, 337),
    SETTING_VALUE(DRIVE_MODE_CONTINUOUS_SLOW, 339),
    SETTING_VALUE(DRIVE_MODE_CONTINUOUS, 340),
    SETTING_VALUE(DRIVE_MODE_CONTINUOUS_FAST, 341),
    SETTING_VALUE(DRIVE_MODE_CONTINUOUS_SUPER_FAST, 342),
    SETTING_VALUE(DRIVE_MODE_CONTINUOUS_ALT, 343),
    SETTING_VALUE(DRIVE_MODE_SELFTIMER_12S, 347),
    SETTING_VALUE(ORIENTATION_TOP, 348),
    SETTING_VALUE(ORIENTATION_RIGHT, 349),
    SETTING_VALUE(ORIENTATION_BOTTOM, 350),
    SETTING_VALUE(ORIENTATION_LEFT, 351),
    SETTING_VALUE(APERTURE_AUTO, 352),
    SETTING_VALUE(APERTURE_F_40_0, 468),
    SETTING_VALUE(SCENE_MODE_FULL_AUTO, 469),
    SETTING_VALUE(SCENE_MODE_SUNSET, 477),
    SETTING_VALUE(FILE_FORMAT_JPG_SUPERFINE, 478),
    SETTING_VALUE(FILE_FORMAT_DNG_JPG, 484),
    SETTING_VALUE(IMAGE_RESOLUTION_0_DOT_2MEZ, 485),
    SETTING_VALUE(IMAGE_RESOLUTION_S, 544),
    SETTING_VALUE(VIDEO_RESOLUTION_480P, 545),
    SETTING_VALUE(VIDEO_RESOLUTION_SLOMO, 550),
    SETTING_VALUE(EXPOSURE_METERING_MULTI, 551),
    SETTING_VALUE(EXPOSURE_METERING_HIGHLIGHT, 554),
    SETTING_VALUE(FOCUS_MODE_AF, 555),
    SETTING_VALUE(FOCUS_MODE_AF_CONTINUOUS, 556),
    SETTING_VALUE(FOCUS_MODE_MF, 557),
    SETTING_VALUE(FOCUS_MODE_ZOOM_MACRO, 560),
    SETTING_VALUE(FOCUS_SIZE_POINT, 561),
    SETTING_VALUE(FOCUS_SIZE_ZONE, 563),
    SETTING_VALUE(MONOCHROME_OFF, 564),
    SETTING_VALUE(MONOCHROME_ON, 565),
    SETTING_VALUE(SENSITIVITY_AUTO_MAX_64, 566),
    SETTING_VALUE(SENSITIVITY_AUTO_MAX_400000, 604),
    SETTING_VALUE(SENSITIVITY_PUSH_AUTO, 605),
    SETTING_VALUE(SENSITIVITY_PUSH_400000, 644),
    SETTING_VALUE(EXPOSURE_TIME_BULB_PRESET_B, 645),
    SETTING_VALUE(EXPOSURE_TIME_BULB_PRESET_4M, 656),
    SETTING_VALUE(LIVE_VIEW_FOCUS_AID_OFF, 657),
    SETTING_VALUE(LIVE_VIEW_FOCUS_AID_ON, 658),
    SETTING_VALUE(AUTOREVIEW_DURATION_OFF, 659),
    SETTING_VALUE(AUTOREVIEW_DURATION_HOLD_RELEASE_BUTTON, 664),
    SETTING_VALUE(SENSITIVITY_AUTO_TIME_1_DIV_F, 665),
    SETTING_VALUE(SENSITIVITY_AUTO_TIME_1_DIV_2, 678),
    SETTING_VALUE(AUTO_POWER_OFF_DISABLED, 679),
    SETTING_VALUE(AUTO_POWER_OFF_10M, 682),
    SETTING_VALUE(SATURATION_JPEG_LOW, 683),
    SETTING_VALUE(SATURATION_JPEG_HIGH, 685),
    SETTING_VALUE(QUALITY_FINE, 686),
    SETTING_VALUE(QUALITY_RAW, 690),
    SETTING_VALUE(AUTO_FOCUS_SINGLE, 691),
    SETTING_VALUE(AUTO_FOCUS_CONTINUOUS, 693),
    SETTING_VALUE(SHARPNESS_LOW, 694),
    SETTING_VALUE(SHARPNESS_HIGH, 696),
    SETTING_VALUE(CONTRAST_LOW, 697),
    SETTING_VALUE(CONTRAST_HIGH, 699),
    SETTING_VALUE(AF_MODE_FACEDETECTION, 700),
    SETTING_VALUE(AF_MODE_FIELD, 716),
    SETTING_VALUE(AF_MODE_AUTO_RECOGNIZE, 719),
    SETTING_VALUE(TOUCH_AF_ON, 720),
    SETTING_VALUE(TOUCH_AF_WITH_RELEASE, 722),
    SETTING_VALUE(TONING_HUE_SEPIA, 723),
    SETTING_VALUE(TONING_HUE_SELENIUM, 725),
    SETTING_VALUE(TONING_STRENGTH_OFF, 726),
    SETTING_VALUE(TONING_STRENGTH_STRONG, 728),
    SETTING_VALUE(DIGITAL_ZOOM_28, 729),
    SETTING_VALUE(DIGITAL_ZOOM_X1_7, 739),
    SETTING_VALUE(AUTO_POWER_OFF_SECONDS_DISABLED, 740),
    SETTING_VALUE(AUTO_POWER_OFF_SECONDS_60M, 747),
    SETTING_VALUE(AUTO_DISPLAY_OFF_SECONDS_DISABLED, 748),
    SETTING_VALUE(AUTO_DISPLAY_OFF_SECONDS_5M, 751),
    SETTING_VALUE(DNG_RESOLUTION_L, 752),
    SETTING_VALUE(DNG_RESOLUTION_S, 754),
    SETTING_VALUE(NOISE_REDUCTION_JPG_LOW, 755),
    SETTING_VALUE(NOISE_REDUCTION_JPG_HIGH, 757),
    SETTING_VALUE(SHUTTER_TYPE_MECHANICAL, 758),
    SETTING_VALUE(SHUTTER_TYPE_HYBRID, 760),
    SETTING_VALUE(LONG_EXPOSURE_NOISE_REDUCTION_OFF, 761),
    SETTING_VALUE(LONG_EXPOSURE_NOISE_REDUCTION_ON, 762),
    SETTING_VALUE(PERSPECTIVE_CONTROL_OFF, 763),
    SETTING_VALUE(PERSPECTIVE_CONTROL_ON, 764),
    SETTING_VALUE(SELFTIMER_OFF, 765),
    SETTING_VALUE(SELFTIMER_12S, 767),
    SETTING_VALUE(LOOK_1, 768),
    SETTING_VALUE(LOOK_6, 773),
    SETTING_VALUE(STANDARD, 774),
    SETTING_VALUE(MONOCHROME_HC, 778),
    SETTING_VALUE(SENSOR_FORMAT_OFF, 779),
    SETTING_VALUE(SENSOR_FORMAT_1_8, 781),
    SETTING_VALUE(COPYRIGHT_ON, 782),
    SETTING_VALUE(COPYRIGHT_OFF, 783),
    SETTING_VALUE(CONTENT_AUTHENTICITY_ON, 784),
    SETTING_VALUE(CONTENT_AUTHENTICITY_OFF, 785),
    SETTING_VALUE(LUT_PREVIEW_OFF, 786),
    SETTING_VALUE(LUT_PREVIEW_LUT3, 791),
    SETTING_VALUE(LUT_USAGE_EVF_LCD, 792),
    SETTING_VALUE(LUT_USAGE_HDMI, 793),
    SETTING_VALUE(LTM_STRENGTH_OFF, 794),
    SETTING_VALUE(LTM_STRENGTH_STRONG, 796),
};

// Complements the walk over the whole enumeration, which proves names are distinct but not that
// they sit at the right numbers. Neighbouring rows meet at block borders, such as 182 for
// SENSITIVITY_400000 and 183 for EXPOSURE_COMPENSATION_NEGATIVE_5_0, so a value inserted into one
// block shifts the rows after it and fails there.
TEST(EnumsTest, SettingValueNumbersAndNames) {
    for (const auto& c : settingValueCases) {
        EXPECT_EQ(static_cast<int32_t>(c.value), c.number) << c.name;
        EXPECT_EQ(toString(c.value), c.name);
        EXPECT_EQ(fmt::format("{}", c.value), c.name);
    }
}

} // namespace
