#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queue/ptp/USBCameraDelegate.h"
#include "usb/UsbTransactionRules.h"

class ImgCCObjC;

// The macOS USB transport: the library's road to the camera over ImageCaptureCore, through the bridge ImgCCObjC.
// It reports the maker's cameras as they come and go, opens the current camera's session on `connect`, runs each
// PTP transaction as one blocking `sendRequest` with a bounded retry, streams the data phase into the caller's
// writer, and passes the camera's events on.
//
// Guarantees (beyond the USB transport contract; the rules shared with the Windows transport are UsbTransactionRules'):
// - A transaction makes at most `Timing::attempts` attempts, each waiting `Timing::attemptWait` for its answer
//   from the moment its command is queued; the retried answers and time-outs are tried again after
//   `Timing::retryPause`. The status returned is the last one set; response parameters are not passed.
// - An answer counts only for the attempt that sent the command: a late one is dropped with a debug line, and once
//   `sendRequest` has returned nothing more reaches its writer.
// - The data phase in of the answer that counts reaches the writer whole (`receiveBuffer`), on the thread that called
//   `sendRequest`, never on the main run loop: a long disk write never holds up the main run loop. A data phase that
//   broke off before the length it announced fails the transaction (UNKNOWN_ERROR, response code 0, logged, not
//   tried again) and none of it reaches the writer or the answer.
// - `connect` ends with CONNECTION_FAILED at once when the session fails to open or another camera's session is
//   held, else after `Timing::connectBound`; SUCCESS once the camera is ready.
// - `disconnect`, a session close and the current camera's removal end a waiting transaction at once; further
//   requests fail at once with NO_CONNECTION.
//
// Threads: `connect` and `sendRequest` queue their work on the main run loop and wait for it, so they must not be
// called on the main thread (they fail there instead of deadlocking). The bridge's reports arrive on global-queue
// threads (arrivals, removals, events) or the main thread (session reports, completions).
// Lock order: `_deviceMutex`, `_eventMutex`, `requestMutex`, `_responseMutex`; `_connectMutex` is taken alone.
//
// Ownership: always created by `std::make_shared`. The bridge holds the transport weakly and keeps it alive
// while a report runs, so its last owner may let go on any thread, even while the main run loop or a
// global-queue thread is still inside a report.
class MacUSBCameraDelegate final : public libkavro::USBCameraDelegate,
                                   public std::enable_shared_from_this<MacUSBCameraDelegate> {
public:
    struct Timing : UsbTiming {
        std::chrono::milliseconds connectBound{30000};
    };

    explicit MacUSBCameraDelegate(Timing timing);
    MacUSBCameraDelegate() : MacUSBCameraDelegate(Timing{}) {}
    ~MacUSBCameraDelegate();

    void startBrowsing() override;
    void stopBrowsing() override;
    libkavro::USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                                         std::shared_ptr<libkavro::ResponseFileWriter> writer) override;
    libkavro::Result connect() override;
    libkavro::Result disconnect() override;

    // Reports of the bridge.
    void onDeviceAdded(Camera camera);
    void onDeviceRemoved(std::string uuid);
    void onSessionOpen();
    void onDeviceReady();
    void onSessionOpenFailed();
    void onSessionClosed();
    void onPTPEvent(libkavro::USBPTPEvent event);
    // `data` is the data phase in, or null; with a writer it is handed over whole on the thread of `sendRequest`.
    // `transferFailed`: the camera answered, but its data phase in broke off; the transaction fails without data.
    void onOperationCompleted(uint16_t responseCode, std::shared_ptr<const std::vector<uint8_t>> data,
                              uint32_t transactionId, uint64_t attemptSerial, bool transferFailed = false);

private:
    void _signalConnect();

    const Timing _timing;
    std::shared_ptr<ImgCCObjC> _bridge; // created by the first startBrowsing

    std::mutex _connectMutex; // guards `_connectSignalled`; taken alone
    std::condition_variable _connectSignal;
    bool _connectSignalled = false;

    std::mutex _eventMutex;  // held while ptpEventReceived or cameraRemoved runs; after `_deviceMutex`
    std::mutex _deviceMutex; // held while an arrival or removal is decided; guards `_presence`; first in the order
    UsbCameraPresence _presence{*this};
    std::atomic<bool> _connecting{false};

    std::mutex _responseMutex; // guards the five members below; last in the order
    std::condition_variable _responseCondition;
    libkavro::USBPTPResponse _response;
    std::shared_ptr<libkavro::ResponseFileWriter> _responseWriter;
    std::shared_ptr<const std::vector<uint8_t>> _responseData; // for the writer, once the answer came
    bool _responseReady = false;
    // The attempt whose answer counts; 0 while no transaction waits.
    uint64_t _attemptSerial = 0;
    UsbAttempts _attempts;
};
