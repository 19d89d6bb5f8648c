// The device browser of the ImageCaptureCore stand-in: the bus watched while browsing, arrivals and removals.
#include <algorithm>
#include <cstdlib>

#include "platform/ImageCaptureCore.h"
#include "platform/ImageCaptureCoreInternal.h"

using macplatform::post;

namespace {

// How often the browser looks at the bus folder for devices that appeared.
constexpr std::chrono::milliseconds ScanInterval{20};

} // namespace

// The browser must be owned by a shared_ptr, because start() passes weak_from_this() to the
// watcher.
std::shared_ptr<ICDeviceBrowser> ICDeviceBrowser::create() {
    return std::shared_ptr<ICDeviceBrowser>(new ICDeviceBrowser());
}

ICDeviceBrowser::~ICDeviceBrowser() {
    // The watcher goes first, ahead of the members its callbacks lead to.
    _watcher.reset();
    // Declared before the lock, so it is destroyed after it: the devices are released with
    // `_mutex` already free.
    std::vector<std::shared_ptr<ICDevice>> devices;
    std::lock_guard lock(_mutex);
    devices.swap(_devices);
}

std::shared_ptr<ICDeviceBrowserDelegate> ICDeviceBrowser::delegate() const {
    std::lock_guard lock(_mutex);
    return _delegate.lock();
}

void ICDeviceBrowser::setDelegate(std::weak_ptr<ICDeviceBrowserDelegate> delegate) {
    std::lock_guard lock(_mutex);
    _delegate = std::move(delegate);
}

ICDeviceTypeMask ICDeviceBrowser::browsedDeviceTypeMask() const {
    std::lock_guard lock(_mutex);
    return _mask;
}

void ICDeviceBrowser::setBrowsedDeviceTypeMask(ICDeviceTypeMask mask) {
    std::lock_guard lock(_mutex);
    _mask = mask;
}

void ICDeviceBrowser::start() {
    {
        std::lock_guard lock(_mutex);
        // Checked and set in one locked step, so a repeated start does nothing until stop() clears
        // the flag.
        if (_browsing) return;
        _browsing = true;
    }
    const char* bus = std::getenv(simcam::bus::BusFolderVariable);
    const std::filesystem::path folder = bus ? bus : "";
    // The variable is read at every start. A watcher is kept across stop and start while the
    // folder stays the same and replaced when it differs; an unset variable gives an empty path.
    if (!_watcher || _watcher->folder() != folder) {
        _watcher = std::make_unique<UsbBusWatcher>(
            folder, [self = weak_from_this()](const std::shared_ptr<PtpHostDevice>& host) { _discovered(self, host); },
            UsbBusWatcher::Dropped(), ScanInterval);
    }
    _watcher->start();
}

// Leaves `_devices` alone, so devices already found stay listed.
void ICDeviceBrowser::stop() {
    {
        std::lock_guard lock(_mutex);
        if (!_browsing) return;
        _browsing = false;
    }
    if (_watcher) _watcher->stop();
}

bool ICDeviceBrowser::isBrowsing() const {
    std::lock_guard lock(_mutex);
    return _browsing;
}

std::vector<std::shared_ptr<ICDevice>> ICDeviceBrowser::devices() const {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<ICDevice>> reported;
    for (const auto& device : _devices) {
        // Only the low byte decides: type 0x101 matches mask 0x001, while 0x100 in both is no
        // match.
        if ((device->type() & _mask & 0xFF) != 0) reported.push_back(device);
    }
    return reported;
}

void ICDeviceBrowser::_discovered(const std::weak_ptr<ICDeviceBrowser>& browser,
                                  const std::shared_ptr<PtpHostDevice>& host) {
    const bool camera = host->description().camera;
    std::shared_ptr<ICDevice> device(camera ? new ICCameraDevice(host, browser) : new ICDevice(host, browser));
    // The relay is in place before the arrival is posted, so the device is ready to pass on
    // reports once its reader starts.
    device->_listen();
    // Posted before the device's reader starts, so nothing of the device comes before its arrival.
    post([browser, device] {
        if (auto owner = browser.lock()) owner->_found(device);
    });
}

// The device is listed even when the mask leaves it out, so a later mask change makes it appear in
// devices() without an arrival report. The delegate is called outside the lock because it may well
// call devices().
void ICDeviceBrowser::_found(std::shared_ptr<ICDevice> device) {
    std::shared_ptr<ICDeviceBrowserDelegate> delegate;
    bool reported = false;
    {
        std::lock_guard lock(_mutex);
        _devices.push_back(device);
        reported = (device->type() & _mask & 0xFF) != 0;
        delegate = _delegate.lock();
    }
    if (reported && delegate) delegate->deviceBrowserDidAddDevice(*this, device, false);
}

void ICDeviceBrowser::_lost(const std::shared_ptr<ICDevice>& device) {
    // Waiting commands fail before anyone hears of the removal.
    device->_gone();
    std::shared_ptr<ICDeviceBrowserDelegate> delegate;
    bool reported = false;
    {
        std::lock_guard lock(_mutex);
        const auto found = std::find(_devices.begin(), _devices.end(), device);
        if (found != _devices.end()) {
            // Stays false for a device that is no longer listed, so a repeated loss is not
            // reported twice. The mask in force now decides, not the one at arrival.
            reported = (device->type() & _mask & 0xFF) != 0;
            _devices.erase(found);
        }
        delegate = _delegate.lock();
    }
    if (!reported) return;
    // The device's own delegate is told before the browser's; the caller's reference keeps the
    // device alive though the list has dropped it.
    if (auto own = device->delegate()) own->didRemoveDevice(*device);
    if (delegate) delegate->deviceBrowserDidRemoveDevice(*this, device, false);
}
