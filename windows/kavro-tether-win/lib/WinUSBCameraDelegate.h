#pragma once

#include "WpdDevice.h"

#include "foundation/OwnedThread.h"
#include "queue/ptp/USBCameraDelegate.h"
#include "usb/UsbTransactionRules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// The Windows USB transport: the library's road to the camera over Windows Portable Devices. It polls the device
// list on its own browse thread and reports cameras as they come and go, opens the reported camera on `connect`, runs
// each PTP transaction through WpdDevice, and passes the camera events of the WPD event sink on.
//
// Guarantees (beyond the USB transport contract; the rules shared with the macOS transport are UsbTransactionRules'):
// - Arrivals and removals are decided as on macOS: an arrival while connected or connecting is only logged; an
//   accepted one becomes the current camera, reported through cameraAdded with an empty uuid, and it is the one
//   `connect` opens. Only the current camera's removal is reported (cameraRemoved with the empty uuid).
// - `connect` while connected answers ALREADY_CONNECTED without touching WPD.
// - `disconnect` clears the connected flag and cancels what waits now, so a transaction of another thread ends at
//   once; then, under the request lock, it unregisters the event sink and closes and releases the device.
// - A command the camera never answers fails the transaction after `Timing::attemptWait`; every failure of the
//   exchange is {UNKNOWN_ERROR, 0x2002}.
// - Events reach ptpEventReceived one at a time under the event mutex, connected or not.
// - A data phase in goes to the caller's writer after the request lock is let go, so no other request waits behind
//   its disk write (unless the caller holds the lock itself).
//
// Threads: the browse thread polls every `Timing::pollInterval` and runs the cameraAdded and cameraRemoved callbacks
// (and with them the connect and a disconnect after a removal); WPD's event thread runs ptpEventReceived (and with it
// an image download); any thread may send requests. Lock order: `_deviceMutex`, `_eventMutex`, `requestMutex`;
// `_browseMutex` is taken alone.
//
// Ownership: created as a shared object at start-up; the destructor stops browsing (it must not run on the browse
// thread or inside a callback).
class WinUSBCameraDelegate final : public libkavro::USBCameraDelegate {
public:
    struct Timing : UsbTiming {
        std::chrono::milliseconds pollInterval{1000};
    };

    explicit WinUSBCameraDelegate(Timing timing);
    WinUSBCameraDelegate() : WinUSBCameraDelegate(Timing{}) {}
    ~WinUSBCameraDelegate();

    void startBrowsing() override;
    void stopBrowsing() override;
    libkavro::USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                                         std::shared_ptr<libkavro::ResponseFileWriter> writer) override;
    libkavro::Result connect() override;
    libkavro::Result disconnect() override;

    // The event sink's handler.
    void onPTPEvent(libkavro::USBPTPEvent event);

private:
    void browseThreadProc();
    // One look at the device list: reports what came and went.
    void _poll();

    const Timing _timing;
    std::mutex _eventMutex; // held while ptpEventReceived or cameraRemoved runs; after `_deviceMutex`
    libkavro::OwnedThread _browseThread;
    std::atomic<bool> _browsing{false};
    WpdDevice _wpdDevice;

    std::mutex _deviceMutex;              // guards the two members below; first in the order
    std::vector<WinCamera> _knownCameras; // in the order found
    UsbCameraPresence _presence{*this};
    std::atomic<bool> _connecting{false};

    std::mutex _browseMutex; // for the browse thread's wait between polls, woken by stopBrowsing; taken alone
    std::condition_variable _browseWake;
};
