/*
 * Lists the portable devices of accepted USB vendors, opens one of them, and puts a time limit on
 * the calls that may block. `openDevice` stores the device, opens it through `_bounded`, then
 * registers the event sink; `closeDevice` unregisters first, while the connection is still open,
 * then closes and releases. Code that uses the stored device takes its own reference from
 * `_openedDevice`, so `_deviceMutex` is not held while WPD blocks. `_bounded` and `_watchBound`
 * meet in `_bound`: the calling thread posts a deadline there, and the watcher cancels a call that
 * outlives it.
 */
#include "WpdDevice.h"

#include "WpdCommon.h"

#include "LibkavroGlue.h"
#include "foundation/Utf.h"
#include "usb/MakerUSBVendorID.h"

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr uint32_t OtherAcceptedVendor = 0x05AC;

} // namespace

using wpd::create;
using wpd::Held;
using wpd::hex;

WpdDevice::WpdDevice(UsbTiming timing) : _timing(timing) {
    HeapSetInformation(GetProcessHeap(), HeapEnableTerminationOnCorruption, nullptr, 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    _eventCallback = new PortableDeviceEventCallback();
    _boundThread =
        libkavro::OwnedThread(libkavro::OwnedThread::application, "WPD command bound", [this] { _watchBound(); });
}

WpdDevice::~WpdDevice() {
    {
        std::lock_guard lock(_boundMutex);
        _boundStopping = true;
    }
    _boundWake.notify_all();
    _boundThread.release();
    // The handler goes before our reference does: WPD may hold a reference of its own from
    // `Advise`, so the sink can outlive this object.
    _eventCallback->setHandler(nullptr);
    _eventCallback->Release();
}

void WpdDevice::setEventHandler(PortableDeviceEventCallback::Handler handler) {
    _eventCallback->setHandler(std::move(handler));
}

// Reads up to four hex digits after the first "vid_", which must be in lower case while the digits
// may be in either. For "vid_05ac&pid_" `vendor` goes 0, 5, 90, 1452, and 1452 is 0x05AC; the
// fourth digit ends the loop before the "&".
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

// A failure gives the same empty list as a system without devices, so the caller cannot tell the
// two apart.
std::vector<WinCamera> WpdDevice::enumerateDevices() {
    std::vector<WinCamera> cameras;
    Held<IPortableDeviceManager> manager;
    if (FAILED(create(CLSID_PortableDeviceManager, IID_IPortableDeviceManager, manager))) return cameras;
    DWORD count = 0;
    HRESULT result = manager->GetDevices(nullptr, &count);
    if (FAILED(result)) {
        logger->error("failed to get number of devices on the system, hr = {0:#x}", hex(result));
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
    // The first call only asked for the number. This one fills the array and sets `count` to the
    // ids it delivered, which both loops below go by.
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
        // The strings, rejected ids included, are task memory; the array came from `calloc` and
        // goes back through `free`.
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
    // `length` counts the terminator, so the buffer holds it too: a name of 3 characters gives a
    // length of 4 and is cut back to 3 here.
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
    // `information` gives up its reference when it ends, so the caller gets a second one, which it
    // must release.
    IPortableDeviceValues* handed = information.get();
    handed->AddRef();
    return handed;
}

bool WpdDevice::openDevice(const WinCamera& camera) {
    Held<IPortableDeviceValues> information(makeClientInformation());
    Held<IPortableDevice> device;
    const HRESULT made = create(CLSID_PortableDevice, IID_IPortableDevice, device);
    if (FAILED(made)) {
        logger->error("failed to CoCreateInstance CLSID_PortableDeviceFTM for {}, hr = {:#x}", camera.deviceName,
                      hex(made));
        return false;
    }
    IPortableDevice* opened = device.get();
    {
        // Stored before `Open`, which can block, so that `abort` finds the device here and can
        // cancel it. `_device` gets its own reference beside the local one.
        std::lock_guard lock(_deviceMutex);
        if (_device) _device->Release(); // never open: the transport opens only when it is not connected
        opened->AddRef();
        _device = opened;
    }
    bool cancelled = false;
    const HRESULT result = _bounded(*opened, cancelled, [&](IPortableDevice& bounded) {
        return bounded.Open(camera.wpdDeviceId.c_str(), information.get());
    });
    // The cancel may come just as the call succeeds, so a cancelled call counts as overdue only if
    // it also failed.
    if (cancelled && FAILED(result)) {
        logger->error("device not opened within {} ms: cancelled", _timing.attemptWait.count());
    }
    if (result == E_ACCESSDENIED) {
        logger->error("failed to Open the device {} ({}) for Read Write access, hr = {:#x}", camera.deviceName,
                      libkavro::toUtf8Lenient(camera.wpdDeviceId), hex(result));
        return false;
    }
    if (FAILED(result)) {
        logger->error("failed to Open the device {} ({}), hr = {:#x}", camera.deviceName,
                      libkavro::toUtf8Lenient(camera.wpdDeviceId), hex(result));
        return false;
    }
    // After a failed open `_device` stays set with `_connected` false: `_send` then refuses to
    // work, and the next open or `closeDevice` releases the reference. A failed event registration
    // is only logged and does not undo the open.
    _connected = true;
    registerForEvents();
    return true;
}

// The call runs on the caller's thread; only its deadline is handed to the watcher. There is one
// `_bound`, so calls must not overlap, and it holds a bare pointer, so the caller's reference must
// last until this returns.
HRESULT WpdDevice::_bounded(IPortableDevice& device, bool& cancelled,
                            const std::function<HRESULT(IPortableDevice&)>& call) {
    {
        std::lock_guard lock(_boundMutex);
        _bound = Bound{&device, std::chrono::steady_clock::now() + _timing.attemptWait};
    }
    _boundWake.notify_all();
    const HRESULT result = call(device);
    // If the watcher is inside `Cancel`, this waits for it; once `_bound` is cleared, the watcher
    // can no longer cancel on behalf of this call.
    std::lock_guard lock(_boundMutex);
    cancelled = _bound->cancelled;
    _bound.reset();
    return result;
}

// The end of a call does not wake the watcher. With a wait of 10 s and a call that ends after 2 s,
// it sleeps on to the old deadline, or until the next call wakes it, then looks at `_bound`
// afresh.
void WpdDevice::_watchBound() {
    std::unique_lock lock(_boundMutex);
    while (!_boundStopping) {
        if (!_bound || _bound->cancelled) {
            _boundWake.wait(lock);
        } else if (std::chrono::steady_clock::now() < _bound->deadline) {
            _boundWake.wait_until(lock, _bound->deadline);
        } else {
            // Marked so that the loop goes back to sleep rather than calling `Cancel` over and
            // over until the call returns.
            _bound->cancelled = true;
            _bound->device->Cancel();
        }
    }
}

IPortableDevice* WpdDevice::_openedDevice() const {
    // The reference is taken under the lock; otherwise another thread could release the last one
    // between the read and the `AddRef`.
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
    // `_device` is cleared only after the blocking calls. The lock ends before the local reference
    // does, so a final release happens outside it.
    std::lock_guard lock(_deviceMutex);
    if (_device) _device->Release();
    _device = nullptr;
    return true;
}

void WpdDevice::abort() {
    {
        // Cleared under the mutex so that a retry pause about to wait cannot miss the wake, and
        // before `Cancel`, so that the cancelled transaction finds it false and sends nothing
        // more.
        std::lock_guard lock(_pauseMutex);
        _connected = false;
    }
    _pauseWake.notify_all();
    Held<IPortableDevice> device(_openedDevice());
    if (device) device->Cancel();
}
