#pragma once

#include "platform/Com.h"
#include "platform/PropVariant.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Windows Portable Devices as far as the shell uses it: the device manager, a device with the MTP vendor-extension
// commands, property collections and the event callback. The devices are the PTP devices on the simulated USB bus
// (the folder KAVRO_SIM_USB_BUS names when a device manager is made), found and spoken to through the bus host side
// both stand-ins share; a device's id is the device path it announced.
//
// Guarantees of the stand-in's driver:
// - Opening a device opens its PTP session (once per attachment); every vendor-extension transaction then runs with
//   the next transaction id, one transaction at a time per device.
// - EXECUTE_COMMAND_WITH_DATA_TO_READ (13) and ..._TO_WRITE (14) send the command and answer a transfer context;
//   13 waits for the camera's first answer and gives the announced data size (0 when the camera answered without a
//   data phase). READ_DATA (15) hands the data phase over whole, without copying it; WRITE_DATA (16) sends the data
//   phase and answers the bytes written; END_DATA_TRANSFER (17) answers the response code and parameters, the same
//   ones when it is repeated. Asking the camera again is a new transaction, from its execute command.
// - A command waits for the camera as long as the camera takes, as the platform's driver does: a client that wants a
//   bound cancels. Cancel ends every command of that client waiting now (ERROR_CANCELLED); a device that goes ends
//   them with ERROR_DEVICE_NOT_CONNECTED.
// - Events come on a thread of the stand-in's, in the order the devices raised them, to the callbacks registered
//   with Advise: 0x4009 as WPD_EVENT_OBJECT_TRANSFER_REQUESTED, a vendor event c (0xC000 and up) as the GUID whose
//   Data1 is c << 16 with its parameters in WPD_PROPERTY_MTP_EXT_EVENT_PARAMS, other PTP events as the standard
//   object events, and the device's loss as WPD_EVENT_DEVICE_REMOVED.
// - Faults on demand (below) make a command's call fail, answer busy, leave out its HRESULT, write short, or refuse
//   an open with E_ACCESSDENIED.
//
// Threads: every call may come from any thread in the multithreaded apartment.

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;

    friend constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
        return a.fmtid == b.fmtid && a.pid == b.pid;
    }
};
using REFPROPERTYKEY = const PROPERTYKEY&;

struct IPortableDevicePropVariantCollection : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, PROPVARIANT* value) = 0;
    virtual HRESULT Add(const PROPVARIANT* value) = 0;
    virtual HRESULT Clear() = 0;

protected:
    ~IPortableDevicePropVariantCollection() = default;
};

struct IPortableDeviceValues : IUnknown {
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key, PROPVARIANT* value) = 0;
    virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* value) = 0;
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    virtual HRESULT SetStringValue(REFPROPERTYKEY key, LPCWSTR value) = 0;
    virtual HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* value) = 0;
    virtual HRESULT SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG value) = 0;
    virtual HRESULT GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* value) = 0;
    virtual HRESULT SetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG value) = 0;
    virtual HRESULT GetUnsignedLargeIntegerValue(REFPROPERTYKEY key, ULONGLONG* value) = 0;
    virtual HRESULT SetErrorValue(REFPROPERTYKEY key, HRESULT value) = 0;
    virtual HRESULT GetErrorValue(REFPROPERTYKEY key, HRESULT* value) = 0;
    virtual HRESULT SetGuidValue(REFPROPERTYKEY key, REFGUID value) = 0;
    virtual HRESULT GetGuidValue(REFPROPERTYKEY key, GUID* value) = 0;
    // Copies the bytes.
    virtual HRESULT SetBufferValue(REFPROPERTYKEY key, BYTE* value, DWORD size) = 0;
    // The bytes in task memory, freed by the caller with CoTaskMemFree.
    virtual HRESULT GetBufferValue(REFPROPERTYKEY key, BYTE** value, DWORD* size) = 0;
    virtual HRESULT SetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                                 IPortableDevicePropVariantCollection* value) = 0;
    virtual HRESULT GetIPortableDevicePropVariantCollectionValue(REFPROPERTYKEY key,
                                                                 IPortableDevicePropVariantCollection** value) = 0;
    virtual HRESULT RemoveValue(REFPROPERTYKEY key) = 0;
    virtual HRESULT Clear() = 0;

protected:
    ~IPortableDeviceValues() = default;
};

struct IPortableDeviceEventCallback : IUnknown {
    virtual HRESULT OnEvent(IPortableDeviceValues* eventParameters) = 0;

protected:
    ~IPortableDeviceEventCallback() = default;
};

struct IPortableDeviceManager : IUnknown {
    // With `deviceIds` null, the number of devices; otherwise fills at most *count ids (task memory each) and sets
    // *count to the number filled.
    virtual HRESULT GetDevices(LPWSTR* deviceIds, DWORD* count) = 0;
    virtual HRESULT RefreshDeviceList() = 0;
    // With `name` null, the length in UTF-16 units with the terminating NUL; otherwise the name, NUL-terminated.
    virtual HRESULT GetDeviceFriendlyName(LPCWSTR deviceId, WCHAR* name, DWORD* length) = 0;

protected:
    ~IPortableDeviceManager() = default;
};

struct IPortableDevice : IUnknown {
    virtual HRESULT Open(LPCWSTR deviceId, IPortableDeviceValues* clientInformation) = 0;
    virtual HRESULT SendCommand(DWORD flags, IPortableDeviceValues* parameters, IPortableDeviceValues** results) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT Cancel() = 0;
    virtual HRESULT Advise(DWORD flags, IPortableDeviceEventCallback* callback, IPortableDeviceValues* parameters,
                           LPWSTR* cookie) = 0;
    virtual HRESULT Unadvise(LPCWSTR cookie) = 0;

protected:
    ~IPortableDevice() = default;
};

// Class and interface ids (the stand-in's own values; the event callback's as the platform gives it).
inline constexpr CLSID CLSID_PortableDeviceManager = {
    0x6B617601, 0x5744, 0x0001, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr CLSID CLSID_PortableDevice = {
    0x6B617601, 0x5744, 0x0001, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr CLSID CLSID_PortableDeviceValues = {
    0x6B617601, 0x5744, 0x0001, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr CLSID CLSID_PortableDevicePropVariantCollection = {
    0x6B617601, 0x5744, 0x0001, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr IID IID_IPortableDeviceManager = {
    0x6B617602, 0x5744, 0x0002, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_IPortableDevice = {
    0x6B617602, 0x5744, 0x0002, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr IID IID_IPortableDeviceValues = {
    0x6B617602, 0x5744, 0x0002, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr IID IID_IPortableDevicePropVariantCollection = {
    0x6B617602, 0x5744, 0x0002, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr IID IID_IPortableDeviceEventCallback = {
    0xA8792A31, 0xF385, 0x493C, {0xA8, 0x93, 0x40, 0xF6, 0x4E, 0xB4, 0x5F, 0x6E}};

// Property sets (the stand-in's own values).
inline constexpr GUID WPD_CLIENT_INFORMATION_PROPERTIES_V1 = {
    0x6B617603, 0x5744, 0x0003, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr GUID WPD_PROPERTIES_COMMON = {
    0x6B617603, 0x5744, 0x0003, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr GUID WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS = {
    0x6B617603, 0x5744, 0x0003, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr GUID WPD_EVENT_PROPERTIES_V1 = {
    0x6B617603, 0x5744, 0x0003, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};

inline constexpr PROPERTYKEY WPD_CLIENT_NAME = {WPD_CLIENT_INFORMATION_PROPERTIES_V1, 2};
inline constexpr PROPERTYKEY WPD_CLIENT_MAJOR_VERSION = {WPD_CLIENT_INFORMATION_PROPERTIES_V1, 3};
inline constexpr PROPERTYKEY WPD_CLIENT_MINOR_VERSION = {WPD_CLIENT_INFORMATION_PROPERTIES_V1, 4};
inline constexpr PROPERTYKEY WPD_CLIENT_REVISION = {WPD_CLIENT_INFORMATION_PROPERTIES_V1, 5};
inline constexpr PROPERTYKEY WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE = {WPD_CLIENT_INFORMATION_PROPERTIES_V1, 8};
inline constexpr ULONG SECURITY_IMPERSONATION = 0x20000;

inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_COMMAND_CATEGORY = {WPD_PROPERTIES_COMMON, 1001};
inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_COMMAND_ID = {WPD_PROPERTIES_COMMON, 1002};
inline constexpr PROPERTYKEY WPD_PROPERTY_COMMON_HRESULT = {WPD_PROPERTIES_COMMON, 1003};

// The vendor-extension commands: the category's GUID and the command's number.
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE = {
    WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 12};
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ = {
    WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 13};
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_WRITE = {
    WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 14};
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_READ_DATA = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 15};
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_WRITE_DATA = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 16};
inline constexpr PROPERTYKEY WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 17};

inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPERATION_CODE = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1001};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1002};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_RESPONSE_CODE = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1003};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1004};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1005};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS,
                                                                              1006};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS,
                                                                                1007};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS,
                                                                             1008};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS,
                                                                                 1009};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS,
                                                                                1010};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_TRANSFER_DATA = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1011};
inline constexpr PROPERTYKEY WPD_PROPERTY_MTP_EXT_EVENT_PARAMS = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1012};

inline constexpr PROPERTYKEY WPD_EVENT_PARAMETER_PNP_DEVICE_ID = {WPD_EVENT_PROPERTIES_V1, 2};
inline constexpr PROPERTYKEY WPD_EVENT_PARAMETER_EVENT_ID = {WPD_EVENT_PROPERTIES_V1, 3};

// Events (the stand-in's own values). A vendor event c has the GUID of WPD_EVENT_MTP_VENDOR_EXTENDED with Data1 c
// << 16.
inline constexpr GUID WPD_EVENT_OBJECT_ADDED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr GUID WPD_EVENT_OBJECT_REMOVED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr GUID WPD_EVENT_OBJECT_UPDATED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr GUID WPD_EVENT_OBJECT_TRANSFER_REQUESTED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr GUID WPD_EVENT_DEVICE_REMOVED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
inline constexpr GUID WPD_EVENT_DEVICE_CAPABILITIES_UPDATED = {
    0x6B617604, 0x5744, 0x0004, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};
inline constexpr GUID WPD_EVENT_MTP_VENDOR_EXTENDED = {
    0x00000000, 0x5744, 0x0005, {0x8A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// The stand-in's HRESULTs of a device that is not open, or opened twice.
inline constexpr HRESULT E_WPD_DEVICE_NOT_OPEN = static_cast<HRESULT>(0x80042002u);
inline constexpr HRESULT E_WPD_DEVICE_ALREADY_OPENED = static_cast<HRESULT>(0x80042001u);

// ---- For tests

// One misbehaviour of the driver, for the next `times` commands it fits.
struct WpdFault {
    enum class Kind {
        SEND_FAILS,    // the SendCommand call itself fails (ERROR_GEN_FAILURE); nothing reaches the camera
        BUSY,          // the results carry HRESULT_FROM_WIN32(ERROR_BUSY); nothing reaches the camera
        NO_HRESULT,    // the command runs, and its results carry no WPD_PROPERTY_COMMON_HRESULT
        SHORT_WRITE,   // WRITE_DATA sends `shortBy` bytes fewer, framed for what it sends, and says so
        ACCESS_DENIED, // Open fails with E_ACCESSDENIED
    };
    Kind kind = Kind::SEND_FAILS;
    DWORD command = 0; // the command's number (13 to 17); 0 for any; not read for ACCESS_DENIED
    unsigned times = 1;
    DWORD shortBy = 1;
};
void injectWpdFault(WpdFault fault);
void clearWpdFaults();

// One command a driver was sent, as it came.
struct WpdCommandRecord {
    DWORD command = 0;
    WORD operationCode = 0;       // 13 and 14
    std::vector<uint32_t> params; // 13 and 14
    ULONGLONG size = 0;           // 14: the total size; 15: bytes to read; 16: bytes to write
    friend bool operator==(const WpdCommandRecord&, const WpdCommandRecord&) = default;
};
// While one lives, every driver of the process records the commands it is sent; with none, nothing is kept.
class WpdCommandRecording {
public:
    WpdCommandRecording();
    ~WpdCommandRecording();
    WpdCommandRecording(const WpdCommandRecording&) = delete;
    WpdCommandRecording& operator=(const WpdCommandRecording&) = delete;
};
// The commands recorded since the last call, in order.
std::vector<WpdCommandRecord> takeWpdCommandsForTesting();
// How many times any device of the process was told to Cancel since the last call.
uint64_t takeWpdCancelsForTesting();
// The warm data-phase buffers the devices on the bus keep for their next large data phase.
size_t wpdIdleDataBuffersForTesting();
