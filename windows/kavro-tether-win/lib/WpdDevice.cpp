#include "WpdDevice.h"

#include "LibkavroGlue.h"
#include "foundation/Utf.h"
#include "usb/MakerUSBVendorID.h"

#include <cstdlib>
#include <stdexcept>

using libkavro::ResultCode;
using libkavro::USBPTPResponse;

namespace {

constexpr uint16_t GeneralError = 0x2002;
constexpr uint32_t OtherAcceptedVendor = 0x05AC;
constexpr uint64_t LargestRead = uint64_t{1} << 31;

// The value every failure of the exchange returns.
USBPTPResponse failure() {
    USBPTPResponse response;
    response.code = ResultCode::UNKNOWN_ERROR;
    response.responseCode = GeneralError;
    return response;
}

// HRESULTs are logged as the platform writes them: unsigned hexadecimal.
uint32_t hex(HRESULT result) { return static_cast<uint32_t>(result); }

// Holds one reference of a COM object.
template <typename Interface>
class Held {
public:
    Held() = default;
    explicit Held(Interface* adopted) : _pointer(adopted) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }
    void reset() {
        if (_pointer) _pointer->Release();
        _pointer = nullptr;
    }
    Interface* get() const { return _pointer; }
    Interface* operator->() const { return _pointer; }
    explicit operator bool() const { return _pointer != nullptr; }
    Interface** put() {
        reset();
        return &_pointer;
    }

private:
    Interface* _pointer = nullptr;
};

template <typename Interface>
HRESULT create(REFCLSID clsid, REFIID iid, Held<Interface>& made) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<LPVOID*>(made.put()));
}

// Names the command in `values` by its key.
HRESULT setCommand(IPortableDeviceValues& values, REFPROPERTYKEY command) {
    const HRESULT category = values.SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, command.fmtid);
    if (FAILED(category)) return category;
    return values.SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, command.pid);
}

} // namespace

WpdDevice::WpdDevice(UsbTiming timing) : _timing(timing) {
    HeapSetInformation(GetProcessHeap(), HeapEnableTerminationOnCorruption, nullptr, 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    _eventCallback = new PortableDeviceEventCallback();
}

WpdDevice::~WpdDevice() {
    _eventCallback->setHandler(nullptr);
    _eventCallback->Release();
}

void WpdDevice::setEventHandler(PortableDeviceEventCallback::Handler handler) {
    _eventCallback->setHandler(std::move(handler));
}

bool WpdDevice::isAcceptedVendor(std::u16string_view deviceId) {
    const auto at = deviceId.find(u"vid_");
    if (at == std::u16string_view::npos) return false;
    uint32_t vendor = 0;
    size_t digits = 0;
    for (size_t i = at + 4; i < deviceId.size() && digits < 4; ++i, ++digits) {
        const char16_t c = deviceId[i];
        uint32_t value = 0;
        if (c >= u'0' && c <= u'9') {
            value = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            value = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            value = c - u'A' + 10;
        } else {
            break;
        }
        vendor = vendor * 16 + value;
    }
    if (digits == 0) return false;
    return vendor == static_cast<uint32_t>(MakerUSBVendorID) || vendor == OtherAcceptedVendor;
}

std::vector<WinCamera> WpdDevice::enumerateDevices() {
    std::vector<WinCamera> cameras;
    Held<IPortableDeviceManager> manager;
    if (FAILED(create(CLSID_PortableDeviceManager, IID_IPortableDeviceManager, manager))) return cameras;
    DWORD count = 0;
    HRESULT result = manager->GetDevices(nullptr, &count);
    if (FAILED(result)) {
        logger->error("failed to get number of devices on the system, hr = 0x%lx\n");
        return cameras;
    }
    if (count == 0) {
        logger->info("no devices found");
        return cameras;
    }
    auto* ids = static_cast<LPWSTR*>(std::calloc(count, sizeof(LPWSTR)));
    if (ids == nullptr) {
        logger->error("failed to allocate memory for PWSTR array");
        return cameras;
    }
    result = manager->GetDevices(ids, &count);
    if (SUCCEEDED(result)) {
        for (DWORD index = 0; index < count; ++index) {
            const std::u16string_view id(ids[index]);
            if (!isAcceptedVendor(id)) continue;
            WinCamera camera;
            camera.deviceName = getDeviceFriendlyName(*manager.get(), ids[index]);
            camera.wpdDeviceId = std::u16string(id);
            cameras.push_back(std::move(camera));
        }
        for (DWORD index = 0; index < count; ++index) CoTaskMemFree(ids[index]);
    }
    std::free(ids);
    return cameras;
}

std::string WpdDevice::getDeviceFriendlyName(IPortableDeviceManager& manager, LPCWSTR deviceId) {
    DWORD length = 0;
    const HRESULT result = manager.GetDeviceFriendlyName(deviceId, nullptr, &length);
    if (FAILED(result)) {
        logger->error("Failed to get number of characters for device friendly name, hr = {0:#x}", hex(result));
        return {};
    }
    if (length == 0) return {};
    std::u16string name(length, u'\0');
    if (FAILED(manager.GetDeviceFriendlyName(deviceId, name.data(), &length))) return {};
    name.resize(std::u16string_view(name.c_str()).size());
    return libkavro::toUtf8Lenient(name);
}

IPortableDeviceValues* WpdDevice::makeClientInformation() {
    Held<IPortableDeviceValues> information;
    const HRESULT made = create(CLSID_PortableDeviceValues, IID_IPortableDeviceValues, information);
    if (FAILED(made)) {
        logger->error("failed to CoCreateInstance CLSID_PortableDeviceValues, hr = {0:#x}\n", hex(made));
        return nullptr;
    }
    HRESULT result = information->SetStringValue(WPD_CLIENT_NAME, u"kavro-tether");
    if (FAILED(result)) logger->error("failed to set WPD_CLIENT_NAME, hr = {0:#x}\n", hex(result));
    result = information->SetUnsignedIntegerValue(WPD_CLIENT_MAJOR_VERSION, 1);
    if (FAILED(result)) logger->error("failed to set WPD_CLIENT_MAJOR_VERSION, hr = {0:#x}\n", hex(result));
    result = information->SetUnsignedIntegerValue(WPD_CLIENT_MINOR_VERSION, 0);
    if (FAILED(result)) logger->error("failed to set WPD_CLIENT_MINOR_VERSION, hr = {0:#x}\n", hex(result));
    result = information->SetUnsignedIntegerValue(WPD_CLIENT_REVISION, 2);
    if (FAILED(result)) logger->error("failed to set WPD_CLIENT_REVISION, hr = {0:#x}\n", hex(result));
    result = information->SetUnsignedIntegerValue(WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, SECURITY_IMPERSONATION);
    if (FAILED(result)) {
        logger->error("failed to set WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, hr = {0:#x}\n", hex(result));
    }
    // The stand-in driver's bound on one command, which the platform's driver keeps on its own.
    information->SetUnsignedIntegerValue(WPD_CLIENT_COMMAND_TIMEOUT, static_cast<ULONG>(_timing.attemptWait.count()));
    IPortableDeviceValues* handed = information.get();
    handed->AddRef();
    return handed;
}

bool WpdDevice::openDevice(const WinCamera& camera) {
    Held<IPortableDeviceValues> information(makeClientInformation());
    Held<IPortableDevice> device;
    const HRESULT made = create(CLSID_PortableDevice, IID_IPortableDevice, device);
    if (FAILED(made)) {
        logger->error("failed to CoCreateInstance CLSID_PortableDeviceFTM, hr = 0x%lx\n");
        return false;
    }
    IPortableDevice* opened = device.get();
    {
        std::lock_guard lock(_deviceMutex);
        if (_device) _device->Release(); // never open: the transport opens only when it is not connected
        opened->AddRef();
        _device = opened;
    }
    const HRESULT result = opened->Open(camera.wpdDeviceId.c_str(), information.get());
    if (result == E_ACCESSDENIED) {
        logger->error("failed to Open the device for Read Write access\n");
        return false;
    }
    if (FAILED(result)) {
        logger->error("failed to Open the device, hr = 0x%lx\n");
        return false;
    }
    _connected = true;
    registerForEvents();
    return true;
}

IPortableDevice* WpdDevice::_openedDevice() const {
    std::lock_guard lock(_deviceMutex);
    if (_device) _device->AddRef();
    return _device;
}

void WpdDevice::registerForEvents() {
    Held<IPortableDevice> device(_openedDevice());
    if (!device) {
        logger->error("cannot register for events, device not connected");
        return;
    }
    if (_eventCookie) {
        logger->error("already registered for events");
        return;
    }
    LPWSTR cookie = nullptr;
    const HRESULT result = device->Advise(0, _eventCallback, nullptr, &cookie);
    if (FAILED(result)) {
        logger->error("failed to register for device events, hr = {0:#x}", hex(result));
        return;
    }
    _eventCookie = std::u16string(cookie);
    CoTaskMemFree(cookie);
}

void WpdDevice::unregisterForEvents() {
    Held<IPortableDevice> device(_openedDevice());
    if (!device) {
        logger->error("cannot unregister wpd event handler, no device connected");
        return;
    }
    if (!_eventCookie) {
        logger->error("cannot unregister wpd event handler, not already registered");
        return;
    }
    const HRESULT result = device->Unadvise(_eventCookie->c_str());
    if (FAILED(result)) {
        logger->error("failed to unregister wpd event handler using registration cookie, hr = {0:#x}", hex(result));
        return;
    }
    _eventCookie.reset();
}

bool WpdDevice::closeDevice() {
    Held<IPortableDevice> device(_openedDevice());
    if (!device) return true;
    unregisterForEvents();
    _connected = false;
    device->Cancel();
    device->Close();
    std::lock_guard lock(_deviceMutex);
    if (_device) _device->Release();
    _device = nullptr;
    return true;
}

void WpdDevice::abort() {
    {
        std::lock_guard lock(_pauseMutex);
        _connected = false;
    }
    _pauseWake.notify_all();
    Held<IPortableDevice> device(_openedDevice());
    if (device) device->Cancel();
}

HRESULT WpdDevice::sendCommandWithRetry(IPortableDeviceValues* command, IPortableDeviceValues** results) {
    HRESULT outcome = E_ABORT;
    const auto ending = _attempts.run(
        _timing, UsbAttempts::Pause::AFTER_EVERY_AGAIN,
        [&] {
            if (_connected) return true;
            outcome = E_ABORT;
            return false;
        },
        [&](uint64_t) {
            Held<IPortableDevice> device(_openedDevice());
            if (!device) {
                outcome = E_ABORT;
                return UsbAttempts::Verdict::DONE;
            }
            if (*results) {
                (*results)->Release();
                *results = nullptr;
            }
            outcome = device->SendCommand(0, command, results);
            if (outcome != S_OK) return UsbAttempts::Verdict::DONE;
            HRESULT commandResult = S_OK;
            if (FAILED((*results)->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
                return UsbAttempts::Verdict::DONE;
            }
            ULONG responseCode = 0;
            const bool retried =
                SUCCEEDED((*results)->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode)) &&
                isRetriedResponse(static_cast<uint16_t>(responseCode));
            return commandResult == HRESULT_FROM_WIN32(ERROR_BUSY) || retried ? UsbAttempts::Verdict::AGAIN
                                                                              : UsbAttempts::Verdict::DONE;
        },
        [&](int attempt) { logger->info("retrying command (attempt {} of {})", attempt, _timing.attempts); },
        [&](std::chrono::milliseconds pause) {
            std::unique_lock lock(_pauseMutex);
            _pauseWake.wait_for(lock, pause, [this] { return !_connected; });
        });
    if (ending == UsbAttempts::Ending::EXHAUSTED) {
        logger->error("command failed");
        return E_FAIL;
    }
    return outcome;
}

USBPTPResponse WpdDevice::executeCommand(uint32_t operationCode, const std::vector<uint32_t>& params,
                                         const std::vector<uint8_t>& dataToSend,
                                         const std::shared_ptr<libkavro::ResponseFileWriter>& writer) {
    USBPTPResponse response = failure();
    if (!fitsDataPhaseOut(dataToSend.size())) {
        logger->error("refusing to send {} bytes: a data phase out is less than 4 GiB", dataToSend.size());
        return failure();
    }
    Held<IPortableDevice> device(_openedDevice());
    Held<IPortableDeviceValues> values;
    if (!device || FAILED(create(CLSID_PortableDeviceValues, IID_IPortableDeviceValues, values))) return failure();
    Held<IPortableDeviceValues> results;

    // Execute.
    const bool writes = !dataToSend.empty();
    const PROPERTYKEY& execute = writes ? WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_WRITE
                                        : WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ;
    if (FAILED(values->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, execute.fmtid))) return failure();
    if (FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, execute.pid)) ||
        FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, operationCode))) {
        logger->error("failed to configure command");
        return failure();
    }
    Held<IPortableDevicePropVariantCollection> parameters;
    if (FAILED(
            create(CLSID_PortableDevicePropVariantCollection, IID_IPortableDevicePropVariantCollection, parameters))) {
        logger->error("failed to create prop variant collection");
        return failure();
    }
    for (uint32_t param : params) {
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = param;
        if (FAILED(parameters->Add(&value))) logger->error("failed to add mtp param");
    }
    if (FAILED(values->SetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS,
                                                                    parameters.get()))) {
        logger->error("failed to configure command");
        return failure();
    }
    if (writes && FAILED(values->SetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                                              dataToSend.size()))) {
        logger->error("failed to configure command");
        return failure();
    }
    if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
        logger->error("failed to SendCommand");
        return failure();
    }
    HRESULT commandResult = S_OK;
    if (FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
        logger->error("failed to get command result");
        return failure();
    }
    if (FAILED(commandResult)) {
        logger->error("failed to initiate command: {0:#x}", hex(commandResult));
        return failure();
    }
    LPWSTR context = nullptr;
    if (FAILED(results->GetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context))) return failure();
    const std::u16string transferContext(context);
    CoTaskMemFree(context);

    if (!writes) {
        // Data in, whole, with one read.
        ULONGLONG announced = 0;
        if (FAILED(results->GetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &announced)) ||
            announced >= LargestRead) {
            return failure();
        }
        const auto size = static_cast<DWORD>(announced);
        // The buffer the data may go to, handed over as it is: never written, so it costs address space only.
        PROPVARIANT buffer;
        PropVariantInit(&buffer);
        buffer.vt = VT_VECTOR | VT_UI1;
        buffer.caub = {size, static_cast<BYTE*>(CoTaskMemAlloc(size))};
        values->Clear();
        const bool configured =
            buffer.caub.pElems != nullptr && SUCCEEDED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_READ_DATA)) &&
            SUCCEEDED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str())) &&
            SUCCEEDED(values->SetValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &buffer)) &&
            SUCCEEDED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, size));
        PropVariantClear(&buffer);
        if (!configured) return failure();
        if (FAILED(sendCommandWithRetry(values.get(), results.put())) ||
            FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult)) || FAILED(commandResult)) {
            return failure();
        }
        BYTE* data = nullptr;
        DWORD received = 0;
        if (FAILED(results->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &data, &received))) return failure();
        const std::span<const uint8_t> bytes(data, data ? received : 0);
        if (writer) {
            writer->receiveBytes(bytes);
        } else {
            response.data.insert(response.data.end(), bytes.begin(), bytes.end());
        }
        CoTaskMemFree(data);
    } else {
        // Data out.
        values->Clear();
        const auto size = static_cast<DWORD>(dataToSend.size());
        if (FAILED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_WRITE_DATA)) ||
            FAILED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str())) ||
            FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE, size))) {
            return failure();
        }
        if (FAILED(values->SetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, const_cast<BYTE*>(dataToSend.data()),
                                          size))) {
            logger->error("failed to set number of bytes");
            return failure();
        }
        if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
            logger->error("failed to send data");
            return failure();
        }
        if (FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
            logger->error("failed to get error value");
            return failure();
        }
        if (FAILED(commandResult)) {
            logger->error("failed to send data 0x%08X");
            return failure();
        }
        ULONG written = 0;
        if (FAILED(results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN, &written))) {
            logger->error("failed to get bytes written");
        } else if (written != size) {
            logger->warn("driver tells us we sent %u but actually we sent %u :shrug:");
        }
    }

    // End.
    values->Clear();
    if (FAILED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER)) ||
        FAILED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str()))) {
        logger->error("failed to configure command");
        return failure();
    }
    results.reset();
    if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
        logger->error("failed to send command");
        return failure();
    }
    ULONG responseCode = 0;
    if (FAILED(results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode))) {
        logger->error("failed to get PTP response code");
        return failure();
    }
    logger->info("PTP Response code: {0:#x}", responseCode);
    Held<IPortableDevicePropVariantCollection> responseParams;
    if (FAILED(results->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS,
                                                                     responseParams.put()))) {
        logger->error("failed to get response params");
        return failure();
    }
    DWORD count = 0;
    if (FAILED(responseParams->GetCount(&count))) {
        logger->error("failed to response params count");
        return failure();
    }
    for (DWORD index = 0; index < count; ++index) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(responseParams->GetAt(index, &value)) && value.vt == VT_UI4) {
            response.params.push_back(value.ulVal);
        }
        PropVariantClear(&value);
    }
    response.responseCode = static_cast<uint16_t>(responseCode);
    response.code = usbStatusOf(response.responseCode);
    if (response.code == ResultCode::UNKNOWN_ERROR) {
        logger->error("unknown PTP error: resultCode={0:#x}", responseCode);
    }
    logger->info("operation completed");
    return response;
}
