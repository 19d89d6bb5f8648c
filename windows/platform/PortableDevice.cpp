// The Portable Devices objects the shell makes: the device manager and the device.
#include "platform/ComObjects.h"
#include "platform/PortableDeviceApi.h"
#include "platform/WpdDriver.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

namespace winplatform {

namespace {

// Cancel raises this and Close does not, although both raise the client's own counter.
std::atomic<uint64_t> gCancels{0}; // for tests

// Copies the text into memory from CoTaskMemAlloc, which the receiver frees with CoTaskMemFree. A
// view need not end in a NUL, so one is added: three characters take four units, eight bytes.
// Returns null when the allocation fails.
LPWSTR taskText(std::u16string_view text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = u'\0';
    return copy;
}

class PortableDeviceManager final : public ComObject<IPortableDeviceManager> {
public:
    // The bus is fixed here for the manager's whole life, whereas PortableDevice::Open asks for
    // the current bus at the time of the call.
    PortableDeviceManager() : _bus(WpdBus::current()) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return _answer(iid, object, {IID_IPortableDeviceManager});
    }

    // On entry *count is the capacity of the array, on success the number filled: with three
    // devices and *count 2, two ids are written and *count stays 2. The drivers are fetched again
    // on each call, so a count asked for earlier may no longer match.
    HRESULT GetDevices(LPWSTR* deviceIds, DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        const auto drivers = _bus->drivers();
        if (deviceIds == nullptr) {
            *count = static_cast<DWORD>(drivers.size());
            return S_OK;
        }
        DWORD filled = 0;
        for (const auto& driver : drivers) {
            if (filled == *count) break;
            deviceIds[filled] = taskText(driver->id());
            // An allocation failure gives back the ids already made, last first, so the caller has
            // nothing to free; *count keeps the capacity it came with.
            if (deviceIds[filled] == nullptr) {
                while (filled > 0) CoTaskMemFree(deviceIds[--filled]);
                return E_OUTOFMEMORY;
            }
            ++filled;
        }
        *count = filled;
        return S_OK;
    }

    // Nothing is cached here to refresh: GetDevices asks the bus for its drivers each time.
    HRESULT RefreshDeviceList() override { return S_OK; }

    HRESULT GetDeviceFriendlyName(LPCWSTR deviceId, WCHAR* name, DWORD* length) override {
        if (deviceId == nullptr || length == nullptr) return E_POINTER;
        const auto driver = _bus->find(deviceId);
        if (!driver) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        const auto& friendly = driver->friendlyName();
        // Counts UTF-16 units with the NUL, not bytes: a name of six units needs 7. A buffer of 6
        // is refused with *length set to 7, so the caller can retry.
        const auto needed = static_cast<DWORD>(friendly.size() + 1);
        if (name == nullptr) {
            *length = needed;
            return S_OK;
        }
        if (*length < needed) {
            *length = needed;
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(name, friendly.c_str(), needed * sizeof(WCHAR));
        *length = needed;
        return S_OK;
    }

private:
    const std::shared_ptr<WpdBus> _bus;
};

// One client's connection to a device. A non-null `_driver` means open; `_client` carries the
// cancel counter by which Cancel and Close end waiting commands. `_mutex` is held only to read or
// swap the two driver pointers, never across a call into the driver, since such a call may wait
// for the camera.
class PortableDevice final : public ComObject<IPortableDevice> {
public:
    // Callbacks are registered under this object's address, so they have to be withdrawn before
    // the address goes away. After an explicit Close this does nothing.
    ~PortableDevice() override { Close(); }

    HRESULT QueryInterface(REFIID iid, void** object) override { return _answer(iid, object, {IID_IPortableDevice}); }

    // Checks for an open device twice: the first check refuses early, the second settles two Opens
    // that both passed the first while neither had finished. Whichever stores `_driver` first wins
    // and the other gets E_WPD_DEVICE_ALREADY_OPENED.
    HRESULT Open(LPCWSTR deviceId, IPortableDeviceValues*) override {
        if (deviceId == nullptr) return E_POINTER;
        {
            std::lock_guard lock(_mutex);
            if (_driver) return E_WPD_DEVICE_ALREADY_OPENED;
        }
        if (takeWpdFault(0)) return E_ACCESSDENIED;
        const auto driver = WpdBus::current()->find(deviceId);
        if (!driver) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        {
            // Published before the wait begins, because `_driver` is still null and Cancel would
            // otherwise have no driver to wake.
            std::lock_guard lock(_mutex);
            _opening = driver;
        }
        // Runs without `_mutex`; Cancel needs that lock to find `_opening` and would be stuck
        // until the open ended by itself.
        const HRESULT opened = driver->open(_client);
        std::lock_guard lock(_mutex);
        _opening.reset();
        if (FAILED(opened)) return opened;
        if (_driver) return E_WPD_DEVICE_ALREADY_OPENED;
        _driver = driver;
        return S_OK;
    }

    HRESULT SendCommand(DWORD, IPortableDeviceValues* parameters, IPortableDeviceValues** results) override {
        if (parameters == nullptr || results == nullptr) return E_POINTER;
        *results = nullptr;
        // Read before the driver is fetched. If the counter is 4 here and a Close then raises it
        // to 5, the command still carries 4 and can be told apart as cancelled; read after the
        // fetch, it could already be 5 and the Close would go unnoticed.
        const uint64_t cancels = _client.cancels.load(); // a Cancel from now on ends this command
        const auto driver = _opened();
        if (!driver) return E_WPD_DEVICE_NOT_OPEN;
        ComPtr<IPortableDeviceValues> answer;
        const HRESULT made =
            createPortableDeviceValues(IID_IPortableDeviceValues, reinterpret_cast<void**>(answer.put()));
        if (FAILED(made)) return made;
        const HRESULT sent = driver->command(_client, cancels, *parameters, *answer.get());
        if (FAILED(sent)) return sent;
        // This reference is the caller's; the ComPtr drops its own on return. On the failure paths
        // *results stays null.
        answer->AddRef();
        *results = answer.get();
        return S_OK;
    }

    // Takes the driver out under the lock, so of several Close calls only one does the work and
    // the others return S_OK.
    HRESULT Close() override {
        std::shared_ptr<WpdDriver> driver;
        {
            std::lock_guard lock(_mutex);
            driver = std::move(_driver);
        }
        if (!driver) return S_OK;
        driver->unadviseAll(this);
        // Raised before the wake, so that a command woken by it finds the counter already changed.
        ++_client.cancels;
        driver->wake();
        return S_OK;
    }

    HRESULT Cancel() override {
        ++gCancels;
        ++_client.cancels;
        std::shared_ptr<WpdDriver> driver;
        {
            std::lock_guard lock(_mutex);
            // An open device has precedence; `_opening` matters only while the first Open is still
            // waiting. With neither set, the call just raises the counters.
            driver = _driver ? _driver : _opening;
        }
        if (driver) driver->wake();
        return S_OK;
    }

    // `this` is passed as the owner of the registration, which is how Close can withdraw all of
    // them without knowing the cookies.
    HRESULT Advise(DWORD, IPortableDeviceEventCallback* callback, IPortableDeviceValues*, LPWSTR* cookie) override {
        if (callback == nullptr || cookie == nullptr) return E_POINTER;
        const auto driver = _opened();
        if (!driver) return E_WPD_DEVICE_NOT_OPEN;
        *cookie = taskText(driver->advise(callback, this));
        return *cookie != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT Unadvise(LPCWSTR cookie) override {
        if (cookie == nullptr) return E_POINTER;
        const auto driver = _opened();
        if (!driver) return E_WPD_DEVICE_NOT_OPEN;
        return driver->unadvise(cookie) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

private:
    // Returns a copy of the pointer, so the driver outlives the caller's use of it even if Close
    // empties `_driver` meanwhile.
    std::shared_ptr<WpdDriver> _opened() const {
        std::lock_guard lock(_mutex);
        return _driver;
    }

    WpdClient _client;
    mutable std::mutex _mutex; // guards the two members below; a leaf
    std::shared_ptr<WpdDriver> _driver;
    std::shared_ptr<WpdDriver> _opening; // while Open waits for the session, so that Cancel ends the wait
};

} // namespace

HRESULT createPortableDeviceManager(REFIID iid, void** object) {
    return createComObject<PortableDeviceManager>(iid, object);
}

HRESULT createPortableDevice(REFIID iid, void** object) { return createComObject<PortableDevice>(iid, object); }

} // namespace winplatform

// ---- For tests

void injectWpdFault(WpdFault fault) {
    if (fault.times == 0) return;
    winplatform::addWpdFault(fault);
}

void clearWpdFaults() { winplatform::clearWpdFaultList(); }

WpdCommandRecording::WpdCommandRecording() { winplatform::startWpdCommandRecord(); }

WpdCommandRecording::~WpdCommandRecording() { winplatform::endWpdCommandRecord(); }

std::vector<WpdCommandRecord> takeWpdCommandsForTesting() { return winplatform::takeWpdCommandRecords(); }

// Reads and zeroes in one atomic step, so a Cancel from another thread is counted in exactly one
// call.
uint64_t takeWpdCancelsForTesting() { return winplatform::gCancels.exchange(0); }

size_t wpdIdleDataBuffersForTesting() {
    size_t idle = 0;
    for (const auto& driver : winplatform::WpdBus::current()->drivers()) idle += driver->host()->dataPool().idleCount();
    return idle;
}
