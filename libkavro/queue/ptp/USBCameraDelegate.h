#pragma once

#include "disk/ResponseFileWriter.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "foundation/ResultCode.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// One PTP event raised by the connected camera.
struct USBPTPEvent {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    uint8_t flag = 0; // a transport's own marker; no consumer reads it
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint32_t param3 = 0;

    friend bool operator==(const USBPTPEvent&, const USBPTPEvent&) = default;
};

// The outcome of one `sendRequest`.
struct USBPTPResponse {
    // SUCCESS exactly when the camera answered 0x2001.
    ResultCode code = ResultCode::UNKNOWN_ERROR;
    // The camera's response code of the last attempt; a code of the transport's choosing when none came.
    uint16_t responseCode = 0;
    // The data-in phase when no writer was given; empty otherwise.
    std::vector<uint8_t> data;
    // Not filled by the transports; the library ignores it.
    std::vector<uint32_t> params;
};

// The library's only link to a camera on USB, implemented by each platform's transport and created once at
// start-up. The instance is shared between the library (every connection and PTP transaction reaches it
// through `Dependencies`) and the application, which installs the callbacks and holds the request lock
// across a whole image transfer. The library calls `sendRequest`, `connect` and `disconnect`; browsing and
// the callbacks are the application's.
//
// What every implementation guarantees:
// - `sendRequest` performs one whole PTP transaction and holds `requestMutex` for all of it, so a caller
//   that holds the (recursive) lock across several requests keeps every other request out; callers that do
//   not hold it queue on it.
// - `code` is SUCCESS exactly for the response 0x2001; `responseCode` carries the camera's code.
// - Data-in bytes arrive either in `data` or, when a writer is given, only through `writer->receiveBytes`:
//   never both.
// - With no camera connected `sendRequest` fails at once; it never waits for a camera.
// - The call blocks until the transaction is over or the transport has given up. The library never repeats
//   a transaction; retrying is the transport's own policy.
// - Callbacks run on the transport's threads; the transport tolerates `sendRequest` and `connect` being
//   called from inside them.
// - Thread: as the library's transport it is not reached through the door into application code. The library
//   calls `sendRequest` on the thread that runs the transaction (the task queue's worker, or the caller of an
//   operation run at once), holding the transaction's channel lock, and `connect`/`disconnect` on the thread that
//   connects or disconnects; none of them may wait for a library answer.
//
// Ownership: always created and destroyed as its concrete type through a shared pointer, so the destructor
// is not virtual; it is protected so that nothing can delete an instance through this base.
class USBCameraDelegate {
public:
    // One camera found on USB.
    struct Camera {
        void* handle = nullptr; // the platform's device object; the library never reads it
        std::string deviceName;
        int32_t usbProductId = 0;
        std::string uuid; // stays the same while the camera stays attached; may be empty

        friend bool operator==(const Camera&, const Camera&) = default;
    };

    // An empty member is not called.
    struct Callbacks {
        std::function<void(Camera)> cameraAdded;
        std::function<void(std::string uuid)> cameraRemoved;
        std::function<void(USBPTPEvent)> ptpEventReceived;
    };

    // The camera the transport opens on `connect`: the one it reported last and has not lost. The transport
    // writes it on its threads while the application reads it on others, so every access takes a lock of its
    // own (never held while anything else runs).
    class CurrentCamera {
    public:
        std::optional<Camera> get() const {
            std::lock_guard lock(_mutex);
            return _camera;
        }
        void set(std::optional<Camera> value) {
            std::lock_guard lock(_mutex);
            _camera = std::move(value);
        }
        bool has_value() const {
            std::lock_guard lock(_mutex);
            return _camera.has_value();
        }

    private:
        mutable LibraryMutex _mutex; // guards `_camera`; a leaf lock
        std::optional<Camera> _camera;
    };

    USBCameraDelegate() = default;
    USBCameraDelegate(const USBCameraDelegate&) = delete;
    USBCameraDelegate& operator=(const USBCameraDelegate&) = delete;

    virtual void startBrowsing() = 0;
    virtual void stopBrowsing() = 0;
    virtual USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                                       std::shared_ptr<ResponseFileWriter> writer) = 0;
    virtual Result connect() = 0;
    virtual Result disconnect() = 0;

    Callbacks callbacks;
    // True while a session with the current camera is open and ready.
    std::atomic<bool> connected{false};
    CurrentCamera currentCamera;
    // The request lock: one PTP transaction at a time. Taken first, before any lock of the transport.
    LibraryRecursiveMutex requestMutex;

protected:
    ~USBCameraDelegate() = default;
};

} // namespace libkavro
