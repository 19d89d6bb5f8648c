#pragma once

#include "queue/ptp/USBCameraDelegate.h"
#include "simcam/Camera.h"
#include "simcam/usb/CallbackThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace simcam {

// A USB transport for the library's tests and benchmarks: the platform's USB stack replaced by one simulated
// camera in the same process. It keeps every rule of the USB transport contract:
// - `sendRequest` holds `requestMutex` for the whole transaction and fails at once (NO_CONNECTION) when no
//   camera is connected;
// - `code` is SUCCESS exactly for the camera's 0x2001, OPERATION_NOT_SUPPORTED for 0x2005, DEVICE_BUSY for
//   0x2019 and UNKNOWN_ERROR for other codes; it never retries;
// - data-in bytes go to the writer when one is given (as they arrive, never held whole) and to `data`
//   otherwise, never both;
// - a transaction without a valid answer fails with `responseCode` 0x2002: TIME_OUT when the camera stayed
//   silent or answered later than `responseTimeout`, NO_CONNECTION when it was unplugged, UNKNOWN_ERROR when
//   its containers did not fit the request (wrong transaction, broken data phase);
// - with `Options::disconnectEndsWaits`, `disconnect` ends a `sendRequest` waiting for the camera at once, as the
//   platform transports do: the camera's answers under way are abandoned (Camera::abandonAnswers), the request
//   fails with NO_CONNECTION, and nothing more of it reaches the writer. Without it a request runs to its answer;
// - callbacks run on the transport's own callback thread, one at a time; they may call `sendRequest` and
//   `connect`. The thread starts with the first callback to deliver (the application sets `callbacks` before
//   it starts browsing), so a transport without callbacks runs no thread of its own.
// Transaction ids count up from 0 over the transport's life.
//
// Lock order: `requestMutex`, then `_busMutex`; the camera's own lock is taken under neither while the camera
// calls back.
class SimUSBCameraDelegate : public libkavro::USBCameraDelegate,
                             public std::enable_shared_from_this<SimUSBCameraDelegate> {
public:
    struct Options {
        std::chrono::milliseconds responseTimeout{10000};
        // Off where a test needs a transaction the camera holds to run to its end beside a loss.
        bool disconnectEndsWaits = false;
    };
    // How the bus describes the attached camera (name, product id, uuid).
    using Description = libkavro::USBCameraDelegate::Camera;

    // The transport's callbacks hold it weakly: create it with std::make_shared.
    explicit SimUSBCameraDelegate(Options options);
    SimUSBCameraDelegate() : SimUSBCameraDelegate(Options{}) {}
    virtual ~SimUSBCameraDelegate(); // a benchmark derives from it to stamp its answers

    // The simulated bus. Attaching plugs the camera in and, while browsing, reports it; detaching (or the
    // camera unplugging itself) reports it removed. One camera at a time: attaching another detaches the first.
    void attach(std::shared_ptr<simcam::Camera> camera, Description description);
    void detach();

    void startBrowsing() override;
    void stopBrowsing() override;
    libkavro::USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                                         std::shared_ptr<libkavro::ResponseFileWriter> writer) override;
    libkavro::Result connect() override;
    libkavro::Result disconnect() override;

    // Waits until every callback reported so far has run; not to be called from a callback.
    void waitForCallbacks();

private:
    void _report(const Description& description);
    void _lose(const std::shared_ptr<simcam::Camera>& camera);
    void _deliverEvent(const Container& event);

    const Options _options;
    std::atomic<uint32_t> _nextTransactionId{0};
    std::mutex _busMutex; // guards the three members below; taken after requestMutex
    std::shared_ptr<simcam::Camera> _camera;
    std::optional<Description> _description;
    bool _browsing = false;
    // Declared last: destroyed first, so no callback runs on a half-destroyed transport.
    CallbackThread _callbacks;
};

} // namespace simcam
