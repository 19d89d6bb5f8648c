#pragma once

// The enumerations of the library's public interface. Every enumeration is scoped, 32-bit signed, numbered from 0,
// and has an operator<< that writes the enumerator's name (a formatted write: the stream's width and fill apply);
// its fmt formatter (foundation/Formatters.h) writes the same text. A number that is no enumerator prints, for the
// two-valued enumerations, as the second name unless it is 0; for CameraMessage, DisconnectMethod, DownloadSupported,
// InfoType and RemoteFunction as the first name; for the others as the number itself.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace libkavro {

// The control service's autofocus mode.
enum class AutoFocusMode : int32_t {
    AUTO = 0,
    TOUCH = 1,
};
std::ostream& operator<<(std::ostream& out, AutoFocusMode value);

// The camera's autofocus state as the shutter controller polls it.
enum class AutoFocusState : int32_t {
    STANDBY = 0,
    SEARCHING = 1,
    FOUND = 2,
    NOT_FOUND = 3,
    UNKNOWN = 4,
};
std::ostream& operator<<(std::ostream& out, AutoFocusState value);

// The code of the tool service's asset check result.
enum class CaiValidationResultCode : int32_t {
    VALID = 0,
    INVALID = 1,
    UNKNOWNERROR = 2,
    UNSUPPORTEDTYPE = 3,
    IOERROR = 4,
    NOCLAIMS = 5,
    INVALIDASSET = 6,
};
std::ostream& operator<<(std::ostream& out, CaiValidationResultCode value);

// Messages in `CameraState`.
enum class CameraMessage : int32_t {
    CHANGE_TO_MF = 0,
    SD_BROWSE_FAILED_TIMEOUT = 1,
    SD_BROWSE_FAILED_NO_SUCH_OBJECT = 2,
};
std::ostream& operator<<(std::ostream& out, CameraMessage value);

// The supported camera models; a model's value equals its model_id in the settings database's camera-model rows.
enum class CameraModel : int32_t {
    UNKNOWN = 0,
    KAVRO_ORVAN4 = 1,
    KAVRO_ORVAN4_N = 2,
    KAVRO_NILVO = 3,
    KAVRO_NILVEX = 4,
    KAVRO_NILVEX6 = 5,
    KAVRO_TRODA = 6,
    KAVRO_RUVEL = 7,
    KAVRO_HESMO = 8,
    KAVRO_ZIRMO = 9,
    KAVRO_IRVAK = 10,
    KAVRO_UBREL = 11,
    KAVRO_EBRIN = 12,
    KAVRO_TRODA7 = 13,
    KAVRO_ORVAN4_K = 14,
    KAVRO_ZIRMO_1 = 15,
    KAVRO_HESMO6 = 16,
    KAVRO_VORB = 17,
    KAVRO_TALVENIK = 18,
    KAVRO_DROLM = 19,
    KAVRO_VASCREN = 20,
    KAVRO_TOMBUR = 21,
    KAVRO_QUARVELIN = 22,
    KAVRO_ZEMPO = 23,
    KAVRO_NUBREX = 24,
    KAVRO_TEVU = 25,
    KAVRO_FESK = 26,
    KAVRO_GORVANTE = 27,
    KAVRO_MULDEX = 28,
};
std::ostream& operator<<(std::ostream& out, CameraModel value);

// The storage that holds a file.
enum class CameraStorage : int32_t {
    SD_CARD = 0,
    INTERNAL = 1,
    SD_CARD2 = 2,
    CF_CARD = 3,
    EXTERNAL = 4,
};
std::ostream& operator<<(std::ostream& out, CameraStorage value);

// Photo or video capture (`CameraState`).
enum class CaptureMode : int32_t {
    PHOTO = 0,
    VIDEO = 1,
};
std::ostream& operator<<(std::ostream& out, CaptureMode value);

// How a model can be connected (`Camera`; the database's connection-method rows).
enum class ConnectionMethod : int32_t {
    UNKNOWN = 0,
    MANUAL = 1,
    QR_CODE = 2,
    BLUETOOTH = 3,
};
std::ostream& operator<<(std::ostream& out, ConnectionMethod value);

// The state of a connection.
enum class ConnectionState : int32_t {
    UNKNOWN = 0,
    DISCONNECTING = 1,
    NOT_CONNECTED = 2,
    CONNECTING = 3,
    MEDIA_INDEXING = 4,
    CONNECTED = 5,
};
std::ostream& operator<<(std::ostream& out, ConnectionState value);

// How a disconnect ends the camera's session.
enum class DisconnectMethod : int32_t {
    NORMAL = 0,
    POWER_OFF = 1,
    WIFI_OFF = 2,
};
std::ostream& operator<<(std::ostream& out, DisconnectMethod value);

// Whether a `DiscoveryEvent` found or lost a camera.
enum class DiscoveryEventType : int32_t {
    CAMERAFOUND = 0,
    CAMERALOST = 1,
};
std::ostream& operator<<(std::ostream& out, DiscoveryEventType value);

// Whether a file can be downloaded (`FileInfo`).
enum class DownloadSupported : int32_t {
    NEVER = 0,
    WITH_FIRMWARE_UPDATE = 1,
    YES = 2,
};
std::ostream& operator<<(std::ostream& out, DownloadSupported value);

// The kinds of library events that the event listener receives.
enum class EventType : int32_t {
    UNKNOWN = 0,
    CAMERA_CONNECTION_LOST = 1,
    OBJECT_ADDED = 2,
    OBJECT_REMOVED = 3,
    OBJECT_CHANGED = 4,
    STORAGE_CHANGED = 5,
    BATTERY_LEVEL_CHANGED = 6,
    REMAINING_IMAGES_COUNT_CHANGED = 7,
    REMAINING_VIDEO_TIME_CHANGED = 8,
    PROGRESS_OBJECT_LOADING = 9,
    EXPOSURE_PROGRAM_CHANGED = 10,
    WHITE_BALANCE_CHANGED = 11,
    WHITE_BALANCE_COLOR_TEMPERATURE_CHANGED = 12,
    EXPOSURE_SIMULATION_CHANGED = 13,
    SENSITIVITY_CHANGED = 14,
    EXPOSURE_COMPENSATION_CHANGED = 15,
    EXPOSURE_TIME_CHANGED = 16,
    DRIVE_MODE_CHANGED = 17,
    ORIENTATION_CHANGED = 18,
    LIVE_VIEW_RESUMED = 19,
    LIVE_VIEW_PAUSED = 20,
    ZOOM_POSITION_CHANGED = 21,
    APERTURE_CHANGED = 22,
    IMAGE_RESOLUTION_CHANGED = 23,
    FILE_FORMAT_CHANGED = 24,
    EXPOSURE_METERING_CHANGED = 25,
    FOCUS_MODE_CHANGED = 26,
    CAMERA_BUSY = 27,
    RATING_CHANGED = 28,
    MONOCHROME_CHANGED = 29,
    SENSITIVITY_AUTO_MAX_CHANGED = 30,
    SENSITIVITY_PUSH_CHANGED = 31,
    EXPOSURE_TIME_BULB_PRESET_CHANGED = 32,
    LIVE_VIEW_FOCUS_AID_CHANGED = 33,
    AUTOREVIEW_DURATION_CHANGED = 34,
    SENSITIVITY_AUTO_TIME_CHANGED = 35,
    AUTO_POWER_OFF_CHANGED = 36,
    SATURATION_JPEG_CHANGED = 37,
    QUALITY_CHANGED = 38,
    AUTO_FOCUS_MODE_CHANGED = 39,
    SHARPNESS_CHANGED = 40,
    CONTRAST_CHANGED = 41,
    IMAGE_CAPTURED = 42,
    TONING_HUE_CHANGED = 43,
    TONING_STRENGTH_CHANGED = 44,
    TALVENIK_WITH_2_SD_CARDS = 45,
    TOUCH_AF_CHANGED = 46,
    DIGITAL_ZOOM_CHANGED = 47,
    DEVICE_INFO_CHANGED = 48,
    AUTO_POWER_OFF_SECONDS_CHANGED = 49,
    AUTO_DISPLAY_OFF_SECONDS_CHANGED = 50,
    DNG_RESOLUTION_CHANGED = 51,
    NOISE_REDUCTION_JPG_CHANGED = 52,
    SHUTTER_TYPE_CHANGED = 53,
    LONG_EXPOSURE_NOISE_REDUCTION_CHANGED = 54,
    PERSPECTIVE_CONTROL_CHANGED = 55,
    SELFTIMER_CHANGED = 56,
    KAVRO_LOOK_CHANGED = 57,
    COLOR_MODE_CHANGED = 58,
    REQUEST_OBJECT_TRANSFER = 59,
    EVINCREMENTCHANGED = 60,
    SENSOR_FORMAT_CHANGED = 61,
    COPYRIGHT_CHANGED = 62,
    COPYRIGHT_NAME_CHANGED = 63,
    COPYRIGHT_ARTIST_CHANGED = 64,
    CONTENT_AUTHENTICITY_CHANGED = 65,
    LUT_PREVIEW_CHANGED = 66,
    LUT_USAGE_CHANGED = 67,
    LTM_STRENGTH_CHANGED = 68,
};
std::ostream& operator<<(std::ostream& out, EventType value);

// Features that the device-info service reports for the connected camera.
enum class Feature : int32_t {
    LIVE_VIEW_ZOOM = 0,
    AUTO_FOCUS = 1,
    AUTO_FOCUS_MODE_AUTO = 2,
    AUTO_FOCUS_MODE_TOUCH = 3,
    DISCONNECT_BY_POWER_OFF = 4,
    DISCONNECT_BY_WIFI_OFF = 5,
    LIVE_VIEW_PHOTO_THUMBNAIL = 6,
    INTEGRAL_DOWNLOAD = 7,
    VIDEO_RECORDING = 8,
    SELF_TIMER = 9,
    KAVRO_LOOKS = 10,
    DIGITAL_ZOOM = 11,
};
std::ostream& operator<<(std::ostream& out, Feature value);

// Per-model switches of special behaviour that the library's creator sets and a connection queries.
enum class FeatureFlag : int32_t {
    EPPN_OPTIMISED_MEDIA_INDEXING = 0,
    EPPN_ADAPTIVE_LIVE_VIEW_QUALITY = 1,
    IPPT_EMULATE_VIDEO_RECORDING_TIMER = 2,
    IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS = 3,
    EPPN_NUBREX_USE_LARGE_THUMB_WHEN_SMALL_THUMB_IS_BROKEN = 4,
    VERBOSE_PTP_LOGGING = 5,
};
std::ostream& operator<<(std::ostream& out, FeatureFlag value);

// The formats in which a media object's files exist.
enum class FileFormat : int32_t {
    RES320_THUMB = 0,
    RES360_THUMB = 1,
    RES1920_THUMB = 2,
    RES2730_THUMB = 3,
    SMALL_THUMB = 4,
    MEDIUM_THUMB = 5,
    LARGE_THUMB = 6,
    FULL_SIZE_JPG = 7,
    FULL_SIZE_DNG = 8,
    VIDEO = 9,
};
std::ostream& operator<<(std::ostream& out, FileFormat value);
// The name `operator<<` writes, without a stream (a catalogue listing logs one per file it cannot give an id).
std::string toString(FileFormat value);

// Declared for the interface; no operation of the library takes or returns it.
enum class FocalLength : int32_t {
    FOCAL_LENGTH_HIDE = 0,
    FOCAL_LENGTH_35MM = 1,
    FOCAL_LENGTH_50MM = 2,
    FOCAL_LENGTH_75MM = 3,
    FOCAL_LENGTH_X1_3 = 4,
    FOCAL_LENGTH_X1_7 = 5,
};
std::ostream& operator<<(std::ostream& out, FocalLength value);

// Orientation of an image.
enum class ImageOrientation : int32_t {
    UNKNOWN = 0,
    TOP = 1,
    RIGHT = 2,
    BOTTOM = 3,
    LEFT = 4,
};
std::ostream& operator<<(std::ostream& out, ImageOrientation value);

// What the device-info service reads.
enum class InfoType : int32_t {
    BATTERY_LEVEL = 0,
    REMAINING_IMAGES = 1,
    REMAINING_VIDEO_TIME = 2,
};
std::ostream& operator<<(std::ostream& out, InfoType value);

// The camera's slots for log-gamma look-up tables (`KLogLut`).
enum class KLogLutSlot : int32_t {
    LUT1_EVF_LCD = 0,
    LUT1_HDMI = 1,
    LUT2_EVF_LCD = 2,
    LUT2_HDMI = 3,
    LUT3_EVF_LCD = 4,
    LUT3_HDMI = 5,
};
std::ostream& operator<<(std::ostream& out, KLogLutSlot value);

// Where a loaded file came from (`LoadMediaResult`).
enum class LoadedFrom : int32_t {
    CAMERA = 0,
    CACHE = 1,
};
std::ostream& operator<<(std::ostream& out, LoadedFrom value);

// The library's log levels.
enum class LogLevel : int32_t {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    FATAL = 5,
};
std::ostream& operator<<(std::ostream& out, LogLevel value);

// The priority of a queued task; the lower value runs first.
enum class Priority : int32_t {
    REAL_TIME = 0,
    HIGH = 1,
    NORMAL = 2,
    LOW = 3,
    BACKGROUND = 4,
};
std::ostream& operator<<(std::ostream& out, Priority value);

// The camera protocol family (`CameraInfo`).
enum class Protocol : int32_t {
    IPPT = 0,
    EPXT = 1,
    EPPN = 2,
    EPPC = 3,
};
std::ostream& operator<<(std::ostream& out, Protocol value);

// The remote function the camera is asked for.
enum class RemoteFunction : int32_t {
    PAIRING = 0,
};
std::ostream& operator<<(std::ostream& out, RemoteFunction value);

// The outcome of a remote function.
enum class RemoteStatus : int32_t {
    FAILED = 0,
    SUCCESSFUL = 1,
};
std::ostream& operator<<(std::ostream& out, RemoteStatus value);

// Whether a loaded file must be removed after use (`LoadMediaResult`).
enum class RemovalRequirement : int32_t {
    MUST_BE_REMOVED = 0,
    DO_NOT_REMOVE = 1,
};
std::ostream& operator<<(std::ostream& out, RemovalRequirement value);

// The display rotation of a video track.
enum class Rotation : int32_t {
    NONE = 0,
    ROTATED90 = 1,
    ROTATED180 = 2,
    ROTATED270 = 3,
};
std::ostream& operator<<(std::ostream& out, Rotation value);

// The order in which the media service sorts object ids by date.
enum class SortDirection : int32_t {
    ASCENDING = 0,
    DESCENDING = 1,
};
std::ostream& operator<<(std::ostream& out, SortDirection value);

// How the camera uses its storages (`StorageInfo`).
enum class StorageOption : int32_t {
    PTP_OFF = 0,
    PTP_ON = 1,
    PTP_SD1_EQUAL_SD2 = 2,
    PTP_SD1_PLUS_SD2 = 3,
    PTP_SD1_SLASH_SD2 = 4,
    PTP_INT_EQUAL_SD = 5,
    PTP_INT_PLUS_SD = 6,
    PTP_SD_PLUS_INT = 7,
    PTP_INT_SLASH_SD = 8,
    PTP_INT_OFF = 9,
    PANA_BACKUP = 10,
    PANA_STANDARD = 11,
    PANA_SPLIT = 12,
    NOT_SUPPORTED = 13,
    UNKNOWN = 14,
};
std::ostream& operator<<(std::ostream& out, StorageOption value);

// The kind of a focus item in the metadata of a live-view frame.
enum class StreamFocusItemType : int32_t {
    FRAME = 0,
    CROSS = 1,
};
std::ostream& operator<<(std::ostream& out, StreamFocusItemType value);

// The encryption of `WifiCredentials`.
enum class WifiEncryption : int32_t {
    WPA = 0,
    WEP = 1,
};
std::ostream& operator<<(std::ostream& out, WifiEncryption value);

} // namespace libkavro
