/*
 * Supplies the printed text of the public enumerations. Each operator<< casts its value to int32_t
 * and hands it, with a constant table and a fallback rule, to writeEnumName, which uses the number
 * as an index. Nothing but position ties a name to its enumerator, so a table must list the names
 * in the order of the values, from 0 and without gaps. The tables live as long as the program and
 * never change, so the spans made from them stay valid and printing shares no mutable state.
 */
#include "foundation/Enums.h"

#include <array>
#include <ostream>

#include "foundation/EnumNames.h"

namespace libkavro {

namespace {

// The size is written out here and in the tables below. One name too many does not compile, but
// one too few leaves a null pointer at the end, which the lookup passes on as "no name", so the
// number is printed. Change the size together with the names.
constexpr std::array<const char*, 2> autoFocusModeNames{
    "AUTO",
    "TOUCH",
};

// UNKNOWN is the ordinary name of 4 here, not a fallback: 5 prints as "5".
constexpr std::array<const char*, 5> autoFocusStateNames{
    "STANDBY", "SEARCHING", "FOUND", "NOT_FOUND", "UNKNOWN",
};

constexpr std::array<const char*, 7> caiValidationResultCodeNames{
    "VALID", "INVALID", "UNKNOWNERROR", "UNSUPPORTEDTYPE", "IOERROR", "NOCLAIMS", "INVALIDASSET",
};

// The first entry has two uses: it names 0, and the operator's First rule prints it for numbers
// outside the table. Putting another name in front would change both.
constexpr std::array<const char*, 3> cameraMessageNames{
    "CHANGE_TO_MF",
    "SD_BROWSE_FAILED_TIMEOUT",
    "SD_BROWSE_FAILED_NO_SUCH_OBJECT",
};

// Six names to a row, so the fifth row starts at 24 with KAVRO_NUBREX. A new model belongs at the
// end, with the next value: a name inserted earlier would shift all names after it, while the
// model values also have to match the ids in the settings database.
constexpr std::array<const char*, 29> cameraModelNames{
    "UNKNOWN",        "KAVRO_ORVAN4", "KAVRO_ORVAN4_N", "KAVRO_NILVO",    "KAVRO_NILVEX",    "KAVRO_NILVEX6",
    "KAVRO_TRODA",    "KAVRO_RUVEL",  "KAVRO_HESMO",    "KAVRO_ZIRMO",    "KAVRO_IRVAK",     "KAVRO_UBREL",
    "KAVRO_EBRIN",    "KAVRO_TRODA7", "KAVRO_ORVAN4_K", "KAVRO_ZIRMO_1",  "KAVRO_HESMO6",    "KAVRO_VORB",
    "KAVRO_TALVENIK", "KAVRO_DROLM",  "KAVRO_VASCREN",  "KAVRO_TOMBUR",   "KAVRO_QUARVELIN", "KAVRO_ZEMPO",
    "KAVRO_NUBREX",   "KAVRO_TEVU",   "KAVRO_FESK",     "KAVRO_GORVANTE", "KAVRO_MULDEX",
};

// The order follows the values, not the kind of storage: SD_CARD is 0 but SD_CARD2 is 2, with
// INTERNAL between them.
constexpr std::array<const char*, 5> cameraStorageNames{
    "SD_CARD", "INTERNAL", "SD_CARD2", "CF_CARD", "EXTERNAL",
};

constexpr std::array<const char*, 2> captureModeNames{
    "PHOTO",
    "VIDEO",
};

constexpr std::array<const char*, 4> connectionMethodNames{
    "UNKNOWN",
    "MANUAL",
    "QR_CODE",
    "BLUETOOTH",
};

constexpr std::array<const char*, 6> connectionStateNames{
    "UNKNOWN", "DISCONNECTING", "NOT_CONNECTED", "CONNECTING", "MEDIA_INDEXING", "CONNECTED",
};

constexpr std::array<const char*, 3> disconnectMethodNames{
    "NORMAL",
    "POWER_OFF",
    "WIFI_OFF",
};

constexpr std::array<const char*, 2> discoveryEventTypeNames{
    "CAMERAFOUND",
    "CAMERALOST",
};

constexpr std::array<const char*, 3> downloadSupportedNames{
    "NEVER",
    "WITH_FIRMWARE_UPDATE",
    "YES",
};

// Index 0 is UNKNOWN and index 68 is LTM_STRENGTH_CHANGED, which makes 69 names. Two names in
// swapped places would still compile and only show as wrong event names in the output, so compare
// with the enumeration's numbers after any edit.
constexpr std::array<const char*, 69> eventTypeNames{
    "UNKNOWN",
    "CAMERA_CONNECTION_LOST",
    "OBJECT_ADDED",
    "OBJECT_REMOVED",
    "OBJECT_CHANGED",
    "STORAGE_CHANGED",
    "BATTERY_LEVEL_CHANGED",
    "REMAINING_IMAGES_COUNT_CHANGED",
    "REMAINING_VIDEO_TIME_CHANGED",
    "PROGRESS_OBJECT_LOADING",
    "EXPOSURE_PROGRAM_CHANGED",
    "WHITE_BALANCE_CHANGED",
    "WHITE_BALANCE_COLOR_TEMPERATURE_CHANGED",
    "EXPOSURE_SIMULATION_CHANGED",
    "SENSITIVITY_CHANGED",
    "EXPOSURE_COMPENSATION_CHANGED",
    "EXPOSURE_TIME_CHANGED",
    "DRIVE_MODE_CHANGED",
    "ORIENTATION_CHANGED",
    "LIVE_VIEW_RESUMED",
    "LIVE_VIEW_PAUSED",
    "ZOOM_POSITION_CHANGED",
    "APERTURE_CHANGED",
    "IMAGE_RESOLUTION_CHANGED",
    "FILE_FORMAT_CHANGED",
    "EXPOSURE_METERING_CHANGED",
    "FOCUS_MODE_CHANGED",
    "CAMERA_BUSY",
    "RATING_CHANGED",
    "MONOCHROME_CHANGED",
    "SENSITIVITY_AUTO_MAX_CHANGED",
    "SENSITIVITY_PUSH_CHANGED",
    "EXPOSURE_TIME_BULB_PRESET_CHANGED",
    "LIVE_VIEW_FOCUS_AID_CHANGED",
    "AUTOREVIEW_DURATION_CHANGED",
    "SENSITIVITY_AUTO_TIME_CHANGED",
    "AUTO_POWER_OFF_CHANGED",
    "SATURATION_JPEG_CHANGED",
    "QUALITY_CHANGED",
    "AUTO_FOCUS_MODE_CHANGED",
    "SHARPNESS_CHANGED",
    "CONTRAST_CHANGED",
    "IMAGE_CAPTURED",
    "TONING_HUE_CHANGED",
    "TONING_STRENGTH_CHANGED",
    "TALVENIK_WITH_2_SD_CARDS",
    "TOUCH_AF_CHANGED",
    "DIGITAL_ZOOM_CHANGED",
    "DEVICE_INFO_CHANGED",
    "AUTO_POWER_OFF_SECONDS_CHANGED",
    "AUTO_DISPLAY_OFF_SECONDS_CHANGED",
    "DNG_RESOLUTION_CHANGED",
    "NOISE_REDUCTION_JPG_CHANGED",
    "SHUTTER_TYPE_CHANGED",
    "LONG_EXPOSURE_NOISE_REDUCTION_CHANGED",
    "PERSPECTIVE_CONTROL_CHANGED",
    "SELFTIMER_CHANGED",
    "KAVRO_LOOK_CHANGED",
    "COLOR_MODE_CHANGED",
    "REQUEST_OBJECT_TRANSFER",
    "EVINCREMENTCHANGED",
    "SENSOR_FORMAT_CHANGED",
    "COPYRIGHT_CHANGED",
    "COPYRIGHT_NAME_CHANGED",
    "COPYRIGHT_ARTIST_CHANGED",
    "CONTENT_AUTHENTICITY_CHANGED",
    "LUT_PREVIEW_CHANGED",
    "LUT_USAGE_CHANGED",
    "LTM_STRENGTH_CHANGED",
};

constexpr std::array<const char*, 12> featureNames{
    "LIVE_VIEW_ZOOM",
    "AUTO_FOCUS",
    "AUTO_FOCUS_MODE_AUTO",
    "AUTO_FOCUS_MODE_TOUCH",
    "DISCONNECT_BY_POWER_OFF",
    "DISCONNECT_BY_WIFI_OFF",
    "LIVE_VIEW_PHOTO_THUMBNAIL",
    "INTEGRAL_DOWNLOAD",
    "VIDEO_RECORDING",
    "SELF_TIMER",
    "KAVRO_LOOKS",
    "DIGITAL_ZOOM",
};

constexpr std::array<const char*, 6> featureFlagNames{
    "EPPN_OPTIMISED_MEDIA_INDEXING",
    "EPPN_ADAPTIVE_LIVE_VIEW_QUALITY",
    "IPPT_EMULATE_VIDEO_RECORDING_TIMER",
    "IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS",
    "EPPN_NUBREX_USE_LARGE_THUMB_WHEN_SMALL_THUMB_IS_BROKEN",
    "VERBOSE_PTP_LOGGING",
};

// Read by both operator<< and toString, so a change here reaches both. With five names to a row,
// the second row starts at 5 with MEDIUM_THUMB.
constexpr std::array<const char*, 10> fileFormatNames{
    "RES320_THUMB", "RES360_THUMB", "RES1920_THUMB", "RES2730_THUMB", "SMALL_THUMB",
    "MEDIUM_THUMB", "LARGE_THUMB",  "FULL_SIZE_JPG", "FULL_SIZE_DNG", "VIDEO",
};

constexpr std::array<const char*, 6> focalLengthNames{
    "FOCAL_LENGTH_HIDE", "FOCAL_LENGTH_35MM", "FOCAL_LENGTH_50MM",
    "FOCAL_LENGTH_75MM", "FOCAL_LENGTH_X1_3", "FOCAL_LENGTH_X1_7",
};

constexpr std::array<const char*, 5> imageOrientationNames{
    "UNKNOWN", "TOP", "RIGHT", "BOTTOM", "LEFT",
};

constexpr std::array<const char*, 3> infoTypeNames{
    "BATTERY_LEVEL",
    "REMAINING_IMAGES",
    "REMAINING_VIDEO_TIME",
};

// The names come in pairs: half the number, rounded down, plus one is the LUT's number, and even
// values are EVF_LCD, odd ones HDMI. For example, 3 gives LUT2_HDMI.
constexpr std::array<const char*, 6> kLogLutSlotNames{
    "LUT1_EVF_LCD", "LUT1_HDMI", "LUT2_EVF_LCD", "LUT2_HDMI", "LUT3_EVF_LCD", "LUT3_HDMI",
};

constexpr std::array<const char*, 2> loadedFromNames{
    "CAMERA",
    "CACHE",
};

constexpr std::array<const char*, 6> logLevelNames{
    "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL",
};

constexpr std::array<const char*, 5> priorityNames{
    "REAL_TIME", "HIGH", "NORMAL", "LOW", "BACKGROUND",
};

constexpr std::array<const char*, 4> protocolNames{
    "IPPT",
    "EPXT",
    "EPPN",
    "EPPC",
};

// With a single entry the first and last names are the same, so the operator prints PAIRING for
// whatever number it gets.
constexpr std::array<const char*, 1> remoteFunctionNames{
    "PAIRING",
};

constexpr std::array<const char*, 2> remoteStatusNames{
    "FAILED",
    "SUCCESSFUL",
};

constexpr std::array<const char*, 2> removalRequirementNames{
    "MUST_BE_REMOVED",
    "DO_NOT_REMOVE",
};

// The index counts quarter turns: 3 stands for 3 * 90 = 270 degrees.
constexpr std::array<const char*, 4> rotationNames{
    "NONE",
    "ROTATED90",
    "ROTATED180",
    "ROTATED270",
};

constexpr std::array<const char*, 2> sortDirectionNames{
    "ASCENDING",
    "DESCENDING",
};

// Five names to a row: the PANA names begin at 10, and the table ends with NOT_SUPPORTED at 13 and
// UNKNOWN at 14.
constexpr std::array<const char*, 15> storageOptionNames{
    "PTP_OFF",          "PTP_ON",          "PTP_SD1_EQUAL_SD2", "PTP_SD1_PLUS_SD2", "PTP_SD1_SLASH_SD2",
    "PTP_INT_EQUAL_SD", "PTP_INT_PLUS_SD", "PTP_SD_PLUS_INT",   "PTP_INT_SLASH_SD", "PTP_INT_OFF",
    "PANA_BACKUP",      "PANA_STANDARD",   "PANA_SPLIT",        "NOT_SUPPORTED",    "UNKNOWN",
};

constexpr std::array<const char*, 2> streamFocusItemTypeNames{
    "FRAME",
    "CROSS",
};

constexpr std::array<const char*, 2> wifiEncryptionNames{
    "WPA",
    "WEP",
};

} // namespace

// A scoped enumeration does not convert to a number by itself, hence the cast; int32_t is its
// underlying type, so no value changes, negative ones included. Here 1 prints TOUCH by index,
// while 7 and -1 print TOUCH through the Last rule.
std::ostream& operator<<(std::ostream& out, AutoFocusMode value) {
    return writeEnumName(out, static_cast<int32_t>(value), autoFocusModeNames, UnnamedRule::Last);
}

std::ostream& operator<<(std::ostream& out, AutoFocusState value) {
    return writeEnumName(out, static_cast<int32_t>(value), autoFocusStateNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, CaiValidationResultCode value) {
    return writeEnumName(out, static_cast<int32_t>(value), caiValidationResultCodeNames, UnnamedRule::PrintNumber);
}

// With First, 3 prints CHANGE_TO_MF, so the text alone does not tell an unnamed number from a real
// 0.
std::ostream& operator<<(std::ostream& out, CameraMessage value) {
    return writeEnumName(out, static_cast<int32_t>(value), cameraMessageNames, UnnamedRule::First);
}

// A number past the table stays visible: 29 prints as "29", not as UNKNOWN, which is the name of 0
// only.
std::ostream& operator<<(std::ostream& out, CameraModel value) {
    return writeEnumName(out, static_cast<int32_t>(value), cameraModelNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, CameraStorage value) {
    return writeEnumName(out, static_cast<int32_t>(value), cameraStorageNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, CaptureMode value) {
    return writeEnumName(out, static_cast<int32_t>(value), captureModeNames, UnnamedRule::Last);
}

std::ostream& operator<<(std::ostream& out, ConnectionMethod value) {
    return writeEnumName(out, static_cast<int32_t>(value), connectionMethodNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, ConnectionState value) {
    return writeEnumName(out, static_cast<int32_t>(value), connectionStateNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, DisconnectMethod value) {
    return writeEnumName(out, static_cast<int32_t>(value), disconnectMethodNames, UnnamedRule::First);
}

std::ostream& operator<<(std::ostream& out, DiscoveryEventType value) {
    return writeEnumName(out, static_cast<int32_t>(value), discoveryEventTypeNames, UnnamedRule::Last);
}

// First makes an unnamed number such as 3 print NEVER; Last would print YES for it.
std::ostream& operator<<(std::ostream& out, DownloadSupported value) {
    return writeEnumName(out, static_cast<int32_t>(value), downloadSupportedNames, UnnamedRule::First);
}

std::ostream& operator<<(std::ostream& out, EventType value) {
    return writeEnumName(out, static_cast<int32_t>(value), eventTypeNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, Feature value) {
    return writeEnumName(out, static_cast<int32_t>(value), featureNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, FeatureFlag value) {
    return writeEnumName(out, static_cast<int32_t>(value), featureFlagNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, FileFormat value) {
    return writeEnumName(out, static_cast<int32_t>(value), fileFormatNames, UnnamedRule::PrintNumber);
}

// Uses the same table and rule as the operator, so 7 gives FULL_SIZE_JPG in both. Without a stream
// no width or fill applies, and an unnamed number is always decimal, whereas the operator's number
// follows the stream's base setting.
std::string toString(FileFormat value) {
    return enumName(static_cast<int32_t>(value), fileFormatNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, FocalLength value) {
    return writeEnumName(out, static_cast<int32_t>(value), focalLengthNames, UnnamedRule::PrintNumber);
}

// Negative numbers fail the lookup's range test as well, so -1 prints as "-1".
std::ostream& operator<<(std::ostream& out, ImageOrientation value) {
    return writeEnumName(out, static_cast<int32_t>(value), imageOrientationNames, UnnamedRule::PrintNumber);
}

// An unnamed number such as 3 prints BATTERY_LEVEL, the name of 0.
std::ostream& operator<<(std::ostream& out, InfoType value) {
    return writeEnumName(out, static_cast<int32_t>(value), infoTypeNames, UnnamedRule::First);
}

std::ostream& operator<<(std::ostream& out, KLogLutSlot value) {
    return writeEnumName(out, static_cast<int32_t>(value), kLogLutSlotNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, LoadedFrom value) {
    return writeEnumName(out, static_cast<int32_t>(value), loadedFromNames, UnnamedRule::Last);
}

// 6 prints as "6" and is not rounded down to FATAL.
std::ostream& operator<<(std::ostream& out, LogLevel value) {
    return writeEnumName(out, static_cast<int32_t>(value), logLevelNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, Priority value) {
    return writeEnumName(out, static_cast<int32_t>(value), priorityNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, Protocol value) {
    return writeEnumName(out, static_cast<int32_t>(value), protocolNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, RemoteFunction value) {
    return writeEnumName(out, static_cast<int32_t>(value), remoteFunctionNames, UnnamedRule::First);
}

std::ostream& operator<<(std::ostream& out, RemoteStatus value) {
    return writeEnumName(out, static_cast<int32_t>(value), remoteStatusNames, UnnamedRule::Last);
}

// Only 0 prints MUST_BE_REMOVED; 1 and every unnamed number print DO_NOT_REMOVE.
std::ostream& operator<<(std::ostream& out, RemovalRequirement value) {
    return writeEnumName(out, static_cast<int32_t>(value), removalRequirementNames, UnnamedRule::Last);
}

std::ostream& operator<<(std::ostream& out, Rotation value) {
    return writeEnumName(out, static_cast<int32_t>(value), rotationNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, SortDirection value) {
    return writeEnumName(out, static_cast<int32_t>(value), sortDirectionNames, UnnamedRule::Last);
}

// 14 prints UNKNOWN by index, but 15 prints as "15": the rule here is PrintNumber, although the
// last name would read like a fallback.
std::ostream& operator<<(std::ostream& out, StorageOption value) {
    return writeEnumName(out, static_cast<int32_t>(value), storageOptionNames, UnnamedRule::PrintNumber);
}

std::ostream& operator<<(std::ostream& out, StreamFocusItemType value) {
    return writeEnumName(out, static_cast<int32_t>(value), streamFocusItemTypeNames, UnnamedRule::Last);
}

// Last prints WEP for an unnamed number such as 2, so WPA in the output means the value was
// exactly 0.
std::ostream& operator<<(std::ostream& out, WifiEncryption value) {
    return writeEnumName(out, static_cast<int32_t>(value), wifiEncryptionNames, UnnamedRule::Last);
}

} // namespace libkavro
