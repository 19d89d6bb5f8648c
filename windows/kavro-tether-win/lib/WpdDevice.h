#pragma once

#include "PortableDeviceEventCallback.h"

#include "foundation/OwnedThread.h"
#include "platform/PortableDeviceApi.h"
#include "queue/ptp/USBCameraDelegate.h"
#include "usb/UsbTransactionRules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A camera the transport knows: the record it reports (the device's friendly name; no uuid, handle or product id)
// and the WPD device id that opens it.
struct WinCamera : libkavro::USBCameraDelegate::Camera {
    std::u16string wpdDeviceId;
};

// One Windows Portable Devices connection of the Windows transport: lists the devices of an accepted USB vendor,
// opens one with the event sink registered, and runs one PTP transaction as the MTP vendor-extension commands
// (execute, read or write data, end), the whole transaction tried again by the retry rule of UsbTransactionRules.
//
// Guarantees:
// - A busy driver, or an answer UsbRetriedResponses names, repeats the whole transaction (execute, data phase, end):
//   the camera runs the operation again, and only the attempt that counts passes data on. When the attempts run out,
//   the camera's last answer stands, its status from the shared status map.
// - Every failure of the exchange returns {UNKNOWN_ERROR, 0x2002, no data, no parameters}, logged; data of 4 GiB or
//   more to send is refused so before any command.
// - A data phase in is read with one command for its whole announced size (refused from 2^31 bytes) and passed on
//   in one piece once the camera has answered: to the writer when one is given, else into the response's data. One
//   that ends short of its announced size fails the transaction, and nothing of it is passed on.
// - The bound on a command is ours: one still waiting after the timing's `attemptWait` is cancelled through
//   IPortableDevice::Cancel, and the transaction fails without another attempt; `abort` ends a command waiting now
//   and any further attempt of the transaction at once.
//
// Threads: `executeCommand`, `openDevice` and `closeDevice` are run one at a time by the transport (under its
// request lock); `enumerateDevices` runs on the browse thread beside them; `abort` may come from any thread at any
// time; the bound's own thread cancels a command that overstays. `_deviceMutex` guards `_device` (a leaf, never held
// while WPD blocks); `_pauseMutex` guards nothing but the retry pause's wait (a leaf); `_boundMutex` guards the bound
// (taken alone; the bound's thread calls Cancel under it, so a cancel never reaches the command after the one it
// bounds).
class WpdDevice {
public:
    // Joins the calling thread to the multithreaded apartment, makes the event sink and starts the bound's thread.
    explicit WpdDevice(UsbTiming timing);
    // Ends the bound's thread, stops the sink's handler (waiting for a call under way) and releases the sink; the
    // device is not closed.
    ~WpdDevice();
    WpdDevice(const WpdDevice&) = delete;
    WpdDevice& operator=(const WpdDevice&) = delete;

    std::vector<WinCamera> enumerateDevices();
    std::string getDeviceFriendlyName(IPortableDeviceManager& manager, LPCWSTR deviceId);
    bool openDevice(const WinCamera& camera);
    // The client information of an open; null when it cannot be made.
    IPortableDeviceValues* makeClientInformation();
    void registerForEvents();
    void unregisterForEvents();
    bool closeDevice();
    // Clears the connected flag and cancels what waits now, without the transport's lock: a transaction under way
    // ends at once.
    void abort();
    libkavro::USBPTPResponse executeCommand(uint32_t operationCode, const std::vector<uint32_t>& params,
                                            const std::vector<uint8_t>& dataToSend,
                                            const std::shared_ptr<libkavro::ResponseFileWriter>& writer);

    bool connected() const { return _connected.load(); }
    void setEventHandler(PortableDeviceEventCallback::Handler handler);

    // The USB vendor ids whose devices are listed: the maker's, and 0x05AC.
    static bool isAcceptedVendor(std::u16string_view deviceId);
    // A data phase out is sized in 32 bits: 4 GiB or more is refused, never sized modulo 2^32.
    static bool fitsDataPhaseOut(uint64_t size) { return size <= UINT32_MAX; }

private:
    struct Attempt;

    IPortableDevice* _openedDevice() const; // one reference for the caller, or null
    // One attempt of a transaction, its phases in order; each phase is false when the attempt ends with it (a
    // failure, or an answer that asks for the transaction again).
    void _runAttempt(uint32_t operationCode, const std::vector<uint32_t>& params,
                     const std::vector<uint8_t>& dataToSend, Attempt& attempt);
    bool _execute(uint32_t operationCode, const std::vector<uint32_t>& params, const std::vector<uint8_t>& dataToSend,
                  Attempt& attempt);
    bool _dataIn(Attempt& attempt);
    bool _dataOut(const std::vector<uint8_t>& dataToSend, Attempt& attempt);
    void _end(Attempt& attempt);
    // Sends the attempt's command into its results within the bound; notes a busy driver or a retried answer in the
    // attempt.
    HRESULT _send(Attempt& attempt);
    // The bound's thread: cancels the command that `_bound` names once its deadline has passed.
    void _watchBound();
    // Runs `call` (Open or SendCommand on `device`) within the bound; true in `cancelled` when the bound cancelled it.
    HRESULT _bounded(IPortableDevice& device, bool& cancelled, const std::function<HRESULT(IPortableDevice&)>& call);

    const UsbTiming _timing;
    PortableDeviceEventCallback* _eventCallback = nullptr; // one reference, ours
    mutable std::mutex _deviceMutex;                       // guards `_device`; a leaf
    IPortableDevice* _device = nullptr;                    // one reference, ours
    std::optional<std::u16string> _eventCookie;            // the transport's lock guards it
    std::atomic<bool> _connected{false};
    UsbAttempts _attempts;
    std::mutex _pauseMutex; // for the retry pause's wait, woken by `abort`; a leaf
    std::condition_variable _pauseWake;

    // The command waiting now: its device (a reference `_send` holds while it waits) and when it is cancelled.
    struct Bound {
        IPortableDevice* device = nullptr;
        std::chrono::steady_clock::time_point deadline;
        bool cancelled = false;
    };
    std::mutex _boundMutex; // guards the two members below; taken alone, Cancel called under it
    std::condition_variable _boundWake;
    std::optional<Bound> _bound;
    bool _boundStopping = false;
    libkavro::OwnedThread _boundThread; // started last, in the constructor; ended first, in the destructor
};
