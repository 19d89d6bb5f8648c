/*
 * Turns the asynchronous camera work of the main thread into blocking calls. connect and
 * sendRequest queue a closure for the bridge on the main queue, then sleep on a condition variable
 * until a report, a lost connection or a time limit ends the wait. Reports arrive on other
 * threads, change the shared state and wake the sleeper; connected, _connecting and _attemptSerial
 * decide whether a report still counts. startBrowsing has to come first, since it creates the
 * bridge.
 */
#include "MacUSBCameraDelegate.h"

#include "ImgCCObjC.h"
#include "foundation/Logging.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

using libkavro::LogStream;
using libkavro::Result;
using libkavro::ResultCode;
using libkavro::USBPTPResponse;

namespace {

const std::string DelegateLogTag = "MacUSBCameraDelegate";

using Code = libkavro::IPPTResponseCode;

bool is(uint16_t responseCode, Code code) { return responseCode == static_cast<uint16_t>(code); }

const char* truth(bool value) { return value ? "true" : "false"; }

} // namespace

MacUSBCameraDelegate::MacUSBCameraDelegate(Timing timing) : _timing(timing) {}

// Queued closures share the bridge, so it may outlive this object and is told to clean up before
// the hold on it is dropped.
MacUSBCameraDelegate::~MacUSBCameraDelegate() {
    if (_bridge) {
        _bridge->cleanUpImgCC();
        _bridge.reset();
    }
}

void MacUSBCameraDelegate::startBrowsing() {
    // The bridge is made here and not in the constructor because weak_from_this is empty until a
    // shared pointer owns the object.
    if (!_bridge) {
        if (weak_from_this().expired()) { // the bridge could report to nobody
            LogStream::error(DelegateLogTag) << "startBrowsing on a transport no shared pointer owns";
            return;
        }
        _bridge = ImgCCObjC::create();
        _bridge->setup(weak_from_this());
    }
    _bridge->startBrowsing();
}

void MacUSBCameraDelegate::stopBrowsing() {
    if (_bridge) _bridge->stopBrowsing();
}

void MacUSBCameraDelegate::onDeviceAdded(Camera camera) {
    LogStream::info(DelegateLogTag) << "camera added - deviceName=" << camera.deviceName
                                    << " usbProductId=" << camera.usbProductId << " handle=" << camera.handle
                                    << " uuid=" << camera.uuid;
    {
        std::lock_guard device(_deviceMutex);
        if (!_presence.arrive(camera, camera.uuid, _connecting)) {
            LogStream::info(DelegateLogTag) << "ignoring camera, we already have one connected";
            return;
        }
    }
    if (callbacks.cameraAdded) callbacks.cameraAdded(camera);
}

void MacUSBCameraDelegate::onDeviceRemoved(std::string uuid) {
    LogStream::info(DelegateLogTag) << "camera removed with uuid " << uuid;
    std::lock_guard device(_deviceMutex);
    if (!_presence.depart(uuid)) return;
    if (_connecting) {
        LogStream::info(DelegateLogTag) << "aborting connection attempt";
        _signalConnect();
    }
    {
        // Wakes a sleeping transaction so that it tests connected again. The lock ends with this
        // block because _eventMutex, taken next, comes before _responseMutex in the lock order.
        std::lock_guard response(_responseMutex);
        _responseCondition.notify_all();
    }
    std::lock_guard event(_eventMutex);
    if (callbacks.cameraRemoved) callbacks.cameraRemoved(uuid);
}

Result MacUSBCameraDelegate::connect() {
    const auto camera = currentCamera.get();
    if (!camera) return Result(ResultCode::CONNECTION_FAILED);
    if (NSRunLoop::mainRunLoop().isCurrent()) { // its own work could never run
        LogStream::error(DelegateLogTag) << "connect called on the main thread";
        return Result(ResultCode::CONNECTION_FAILED);
    }
    // Set before the work is queued, because onDeviceReady ignores a report that arrives while
    // this is false.
    _connecting = true;
    {
        // A signal left over from an earlier attempt, such as a failure reported after connect had
        // timed out, would otherwise end this wait at once.
        std::lock_guard lock(_connectMutex);
        _connectSignalled = false;
    }
    dispatch_async(dispatch_get_main_queue(), [bridge = _bridge, handle = camera->handle] {
        if (bridge) bridge->openSession(handle);
    });
    {
        std::unique_lock lock(_connectMutex);
        _connectSignal.wait_for(lock, _timing.connectBound, [this] { return _connectSignalled; });
    }
    _connecting = false;
    // Waking up says nothing about success: a failed open, a removal and the time limit end the
    // wait too, so connected decides.
    return Result(connected ? ResultCode::SUCCESS : ResultCode::CONNECTION_FAILED);
}

void MacUSBCameraDelegate::onSessionOpen() {
    LogStream::info(DelegateLogTag) << "session open, waiting for device to become ready";
}

void MacUSBCameraDelegate::onDeviceReady() {
    LogStream::info(DelegateLogTag) << "device ready";
    if (!_connecting) return; // a ready report nobody waits for opens no connection
    // Set before the signal, since connect reads connected as soon as it wakes.
    connected = true;
    _signalConnect();
}

void MacUSBCameraDelegate::onSessionOpenFailed() { _signalConnect(); }

void MacUSBCameraDelegate::onSessionClosed() {
    connected = false;
    // connected changes outside the mutex. Taking the mutex before the notify closes the gap in
    // which a waiter has tested connected but is not yet asleep and would miss the wake-up.
    std::lock_guard response(_responseMutex);
    _responseCondition.notify_all();
}

void MacUSBCameraDelegate::_signalConnect() {
    {
        std::lock_guard lock(_connectMutex);
        _connectSignalled = true;
    }
    _connectSignal.notify_all();
}

Result MacUSBCameraDelegate::disconnect() {
    connected = false;
    {
        // A running sendRequest holds requestMutex until it returns, so its wait is broken first;
        // going straight for requestMutex could block until the attempt times out.
        std::lock_guard response(_responseMutex);
        _responseCondition.notify_all();
    }
    std::lock_guard request(requestMutex);
    std::lock_guard response(_responseMutex);
    _connecting = false;
    _responseCondition.notify_all();
    return Result(ResultCode::SUCCESS);
}

USBPTPResponse MacUSBCameraDelegate::sendRequest(uint32_t opcode, std::vector<uint32_t> params,
                                                 std::vector<uint8_t> payload,
                                                 std::shared_ptr<libkavro::ResponseFileWriter> writer) {
    std::lock_guard request(requestMutex);
    std::unique_lock response(_responseMutex);
    _responseWriter = std::move(writer);
    _response = USBPTPResponse{};
    _response.code = ResultCode::UNKNOWN_ERROR;
    if (NSRunLoop::mainRunLoop().isCurrent()) {
        LogStream::error(DelegateLogTag) << "sendRequest called on the main thread";
        _responseWriter.reset();
        _response.code = ResultCode::NO_CONNECTION;
        return _response;
    }

    bool timedOut = false;
    uint16_t code = 0;
    _attempts.run(
        _timing, UsbAttempts::Pause::BETWEEN_ATTEMPTS,
        [this] {
            _responseReady = false;
            _responseData.reset();
            if (connected) return true;
            _response.code = ResultCode::NO_CONNECTION;
            return false;
        },
        [&](uint64_t serial) {
            _attemptSerial = serial;
            const auto deadline = std::chrono::steady_clock::now() + _timing.attemptWait;
            // The closure takes its own copies of params and payload, because a further attempt
            // sends them again. It also shares the bridge, which therefore lives until the closure
            // has run.
            dispatch_async(dispatch_get_main_queue(), [bridge = _bridge, operation = static_cast<uint16_t>(opcode),
                                                       params, payload, serial]() mutable {
                if (bridge) bridge->sendPTPRequest(operation, params, std::move(payload), serial);
            });
            // Waiting releases _responseMutex, which lets onOperationCompleted store the answer
            // from the main thread. The deadline was taken before the command was queued, so time
            // spent behind other main-queue work counts towards it.
            _responseCondition.wait_until(response, deadline, [this] { return _responseReady || !connected; });
            timedOut = !_responseReady && connected;
            if (timedOut) _response.code = ResultCode::TIME_OUT;
            // Removed, disconnected or closed: no further attempt.
            if (!connected) return UsbAttempts::Verdict::DONE;
            code = _responseReady ? _response.responseCode : 0;
            if (!timedOut && !isRetriedResponse(code)) return UsbAttempts::Verdict::DONE;
            _attemptSerial = 0; // a late answer to this attempt must not count for the next one
            return UsbAttempts::Verdict::AGAIN;
        },
        [&](int) {
            LogStream::info(DelegateLogTag)
                << "timeout=" << truth(timedOut)
                << " operationNotSupported=" << truth(is(code, Code::OperationNotSupported))
                << " deviceBusy=" << truth(is(code, Code::DeviceBusy))
                << " externalShootingFailure=" << truth(is(code, Code::ParameterNotSupported));
        },
        [&](std::chrono::milliseconds pause) {
            // The pause releases the mutex as well, and a lost connection cuts it short.
            _responseCondition.wait_for(response, pause, [this] { return !connected; });
        });
    _attemptSerial = 0;
    // Writer and data leave the members under the lock; receiveBuffer then runs without it, so a
    // long write does not block a completion report on the main thread. requestMutex stays held,
    // so the next request starts after the write.
    const auto handedTo = std::move(_responseWriter);
    auto data = std::move(_responseData);
    auto answer = _response;
    response.unlock();
    if (handedTo && data) handedTo->receiveBuffer(std::move(data));
    return answer;
}

void MacUSBCameraDelegate::onOperationCompleted(uint16_t responseCode, std::shared_ptr<const std::vector<uint8_t>> data,
                                                uint32_t transactionId, uint64_t attemptSerial, bool transferFailed) {
    std::lock_guard response(_responseMutex);
    // Example: attempt 7 times out and _attemptSerial becomes 0, so its answer is dropped during
    // the pause; once attempt 8 waits, 7 no longer matches. A second answer to the same attempt is
    // stopped by _responseReady.
    if (attemptSerial == 0 || attemptSerial != _attemptSerial || _responseReady) {
        LogStream::debug(DelegateLogTag) << "dropping a late answer 0x" << std::hex << responseCode << std::dec
                                         << " of transaction " << transactionId;
        return;
    }
    if (transferFailed) {
        // A cut object must not pass for a whole one: nothing of it counts, and it is no answer to retry.
        LogStream::error(DelegateLogTag) << "data phase in broke off; transaction " << transactionId << " answered 0x"
                                         << std::hex << responseCode << std::dec << " fails";
        responseCode = 0;
        data.reset();
    }
    _response.responseCode = responseCode;
    _response.code = usbStatusOf(responseCode);
    if (_responseWriter) {
        _responseData = std::move(data);
    } else if (data) {
        _response.data.assign(data->begin(), data->end());
    }
    _responseReady = true;
    _responseCondition.notify_all();
}

void MacUSBCameraDelegate::onPTPEvent(libkavro::USBPTPEvent event) {
    if (!connected || !callbacks.ptpEventReceived) return;
    // Events and the removal callback can come on different threads; this mutex makes them run one
    // at a time.
    std::lock_guard lock(_eventMutex);
    callbacks.ptpEventReceived(event);
}
