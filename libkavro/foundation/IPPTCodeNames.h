#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace libkavro {

// PTP and vendor operation codes. The camera may send or accept any 16-bit value; the named ones
// are those the library knows by name.
enum class IPPTOpCode : uint16_t {
    Undefined = 0x1000,
    GetDeviceInfo = 0x1001,
    OpenSession = 0x1002,
    CloseSession = 0x1003,
    GetStorageIds = 0x1004,
    GetStorageInfo = 0x1005,
    GetNumObjects = 0x1006,
    GetObjectHandles = 0x1007,
    GetObjectInfo = 0x1008,
    GetObject = 0x1009,
    GetThumb = 0x100A,
    DeleteObject = 0x100B,
    SendObjectInfo = 0x100C,
    SendObject = 0x100D,
    InitiateCapture = 0x100E,
    FormatStore = 0x100F,
    ResetDevice = 0x1010,
    SelfTest = 0x1011,
    ObjectProtection = 0x1012,
    PowerDown = 0x1013,
    GetDevicePropDesc = 0x1014,
    GetDevicePropValue = 0x1015,
    SetDevicePropValue = 0x1016,
    ResetDevicePropValue = 0x1017,
    TerminateOpenCapture = 0x1018,
    MoveObject = 0x1019,
    CopyObject = 0x101A,
    GetPartialObject = 0x101B,
    InitiateOpenCapture = 0x101C,
    StartEnumHandles = 0x101D,
    EnumHandles = 0x101E,
    StopEnumHandles = 0x101F,
    GetVendorExtMaps = 0x1020,
    GetVendorDevInfo = 0x1021,
    GetResizedImgObject = 0x1022,
    GetFilesystemManifest = 0x1023,
    GetStreamInfo = 0x1024,
    GetStream = 0x1025,
    GetLensParameter = 0x9003,
    KAReleaseStages = 0x9004,
    KAOpenSession = 0x9005,
    KACloseSession = 0x9006,
    KAEndRequestObjectTransfer = 0x9007, // has no display name
    KAControlAutoFocus = 0x9016,
    KAControlBulbExposure = 0x9019,
    KAControlContinuousExposure = 0x901A,
    KAControlVideoRecording = 0x901B,
    KAControlPhotoLiveView = 0x901C,
    KAKeepSessionActive = 0x901D,
    KASetZoomMode = 0x9021,
    KASetFocusCrossPosition = 0x9022,
    KASetDisplayWindowPosition = 0x9024,
    KAGetStreamData = 0x9025,
    KAFirmwareUpdate = 0x9027,
    KaControlConnection = 0x902D,
    KaGetCredentials = 0x902E,
    KaSetCredentials = 0x902F,
    KASetRemoteStatus = 0x9030,
    KASetObjectPropRating = 0x9032,
    KAGetLookList = 0x9033, // has no display name
    KAUploadLook = 0x9035,  // has no display name
    KASetDateTime = 0x9036,
    KAGetObjectPropList = 0x9037,
    KADeleteLook = 0x9038,    // has no display name
    KASetActiveLook = 0x9039, // has no display name
    KaGetWifiCredentials = 0x903A,
    GetObjectPropValue = 0x9803,
    SetObjectPropValue = 0x9804,
    GetObjectPropList = 0x9805,
};

// Device property codes the library reads, writes or watches by name; the settings database knows the codes of the
// settings, and the camera may report any 16-bit code. The standard codes carry their PTP names.
enum class IPPTPropCode : uint16_t {
    BatteryLevel = 0x5001,
    FocusMode = 0x500A,
    ExposureIndex = 0x500F,
    ExposureBiasCompensation = 0x5010,
    StillCaptureMode = 0x5013,
    Artist = 0x501E,
    CopyrightInfo = 0x501F,
    SupportedStreams = 0x5020,
    EnabledStreams = 0x5021,
    VideoFrameRate = 0x5025, // thousandths of a frame per second
    FileFormat = 0xD004,
    SensitivityPush = 0xD010,
    PhotoStorageOption = 0xD017,
    ExternalShooting = 0xD018,
    ExposureTime = 0xD03B,
    Aperture = 0xD03C,
    ExposureStep = 0xD040,
    ColorMode = 0xD0B3,
    ColorModeAlternative = 0xD13E,

    // The live properties: the exposure the camera uses at this moment, which may differ from the setting.
    LiveExposureTime = 0xD60C,
    LiveExposureTimeAlternative = 0xD60D,
    LiveAperture = 0xD60E,
    LiveSensitivity = 0xD610,
    LiveExposureOther = 0xD611, // only watched: its change says the live exposure changed

    RemainingImagesCount = 0xD61A,
    ExposureTimeLowerBound = 0xD625,
    SelfTimerStatus = 0xD627,
    BulbTime = 0xD628,
    AutoFocusState = 0xD62C,
    ExposureTimeUpperBound = 0xD639,
    ActivePhotoLook = 0xD69C, // the object handle of the active look, 0 for none
    ActiveVideoLook = 0xD69D,
};

// PTP/IP packet types.
enum class IPPTPacketType : uint32_t {
    Unknown = 0,
    PTInitCommandRequest = 1,
    PTInitCommandAck = 2,
    PTInitEventRequest = 3,
    PTInitEventAck = 4,
    PTInitFailure = 5,
    PTOperationRequest = 6,
    PTOperationResponse = 7,
    PTEventPacket = 8,
    PTStartData = 9,
    PTData = 10,
    PTCancel = 11, // has no display name
    PTEndData = 12,
    PTProbeRequest = 13,
    PTProbeResponse = 14,
};

// PTP response codes.
enum class IPPTResponseCode : uint16_t {
    Undefined = 0x2000,
    OK = 0x2001,
    GeneralError = 0x2002,
    SessionNotOpen = 0x2003,
    InvalidTransactionID = 0x2004,
    OperationNotSupported = 0x2005,
    ParameterNotSupported = 0x2006,
    IncompleteTransfer = 0x2007,
    InvalidStorage = 0x2008,
    InvalidObjectHandle = 0x2009,
    DevicePropertyNotSupported = 0x200A,
    InvalidObjectFormatCode = 0x200B,
    StoreFull = 0x200C,
    ObjectStoreFull = 0x200D,
    StoreReadOnly = 0x200E,
    AccessDenied = 0x200F,
    NoThumbnailPresent = 0x2010,
    SelfTestFailed = 0x2011,
    PartialDeletion = 0x2012,
    StoreNotAvailable = 0x2013,
    SpecificationByFormatUnsupported = 0x2014,
    NoValidObjectInfo = 0x2015,
    InvalidCodeFormat = 0x2016,
    UnknownErrorCode = 0x2017,
    CaptureAlreadyTerminated = 0x2018,
    DeviceBusy = 0x2019,
    InvalidParentObject = 0x201A,
    InvalidDevicePropertyFormat = 0x201B,
    InvalidDevicePropertyValue = 0x201C,
    InvalidParameter = 0x201D,
    SessionAlreadyOpen = 0x201E,
    TransactionCancelled = 0x201F,
    SpecificationOfDestinationUnsupported = 0x2020,
    NoStreamEnabled = 0x2022,
    InvalidDataset = 0x2023,
    SpecificationByGroupUnsupported = 0xA807,
    SpecificationByDepthUnsupported = 0xA808,
};

// PTP and vendor event codes that the library acts on. The camera may raise any 16-bit code.
enum class IPPTEventCode : uint16_t {
    ObjectAdded = 0x4002,
    ObjectRemoved = 0x4003,
    StoreAdded = 0x4004,
    StoreRemoved = 0x4005,
    DevicePropChanged = 0x4006,
    ObjectInfoChanged = 0x4007,
    DeviceInfoChanged = 0x4008,
    RequestObjectTransfer = 0x4009,
    LensChanged = 0xC002,
    ObjectPropChanged = 0xC801,
};

// The number a code travels as, for the places that hold codes as plain integers (operation arguments, event
// parameters, database rows).
template <typename Code>
requires std::is_enum_v<Code>
constexpr std::underlying_type_t<Code> codeValue(Code code) { return static_cast<std::underlying_type_t<Code>>(code); }

// Display names of PTP codes for log lines and protocol recordings. A code without a row has no
// name: each user decides what it logs then. The tables are filled during static start-up and are
// read-only afterwards, so any thread may look names up without a lock; they are never destroyed, since a worker
// that let go of itself may still name a code while the process ends.
//
// The PTP transaction class derives from this, so the tables are reached as
// `IPPTOperation::opCodeToString` and so on.
struct IPPTCodeNames {
    static const std::unordered_map<IPPTOpCode, std::string>& opCodeToString;
    static const std::unordered_map<IPPTPacketType, std::string>& packetTypeToString;
    static const std::unordered_map<IPPTResponseCode, std::string>& respCodeToString;
    // Keyed by the raw code, as events arrive: most codes named here have no enumerator.
    static const std::unordered_map<uint16_t, std::string>& evtCodeToString;
};

} // namespace libkavro
