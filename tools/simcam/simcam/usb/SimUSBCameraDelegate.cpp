/*
 * Plays the host's side of USB within the process: a request is encoded as containers and handed
 * straight to the attached camera, and its answer is taken apart while the camera's call is still
 * running. The atomic `connected` is the gate: `connect` sets it, `disconnect` and the loss of the
 * camera clear it, and requests and events are turned away while it is clear. A camera has to be
 * attached and reported through browsing before `connect` succeeds. Application callbacks are
 * queued to the callback thread instead of being made by the thread that noticed the change.
 */
#include "simcam/usb/SimUSBCameraDelegate.h"

#include "simcam/Codes.h"

#include <algorithm>

using libkavro::Result;
using libkavro::ResultCode;
using libkavro::USBPTPResponse;

namespace simcam {

namespace {

// The response code this transport reports when no valid answer came.
constexpr uint16_t NoAnswerCode = rc::GeneralError;
// A data phase's buffer is sized for its announced length up to this, so that it is not regrown as bytes arrive.
constexpr uint64_t MaxReservation = uint64_t{64} << 20;

// The default case loses nothing: `sendRequest` puts the raw code in `responseCode` beside this
// result, so a caller that sees UNKNOWN_ERROR can still tell what the camera sent.
ResultCode resultCodeOf(uint16_t responseCode) {
    switch (responseCode) {
    case rc::OK: return ResultCode::SUCCESS;
    case rc::OperationNotSupported: return ResultCode::OPERATION_NOT_SUPPORTED;
    case rc::DeviceBusy: return ResultCode::DEVICE_BUSY;
    default: return ResultCode::UNKNOWN_ERROR;
    }
}

// Starts from a fresh response, so bytes gathered in `data` before the failure are dropped. Bytes
// already passed to a writer stay there.
USBPTPResponse failure(ResultCode code) {
    USBPTPResponse response;
    response.code = code;
    response.responseCode = NoAnswerCode;
    return response;
}

// Takes the camera's answer to one request apart as it arrives: at most one data phase of the request's code
// and transaction, streamed to the writer or into `data`, then one response. Anything else marks it failed.
class AnswerReader final : public ContainerSink {
public:
    // Keeps `data` and `connected` by reference and the writer as a plain pointer, so all three
    // must outlive the reader.
    AnswerReader(uint16_t code, uint32_t transactionId, libkavro::ResponseFileWriter* writer,
                 std::vector<uint8_t>& data, const std::atomic<bool>& connected, bool abandonable)
        : _code(code),
          _transactionId(transactionId),
          _writer(writer),
          _data(data),
          _connected(connected),
          _abandonable(abandonable) {}

    void begin(const ContainerHeader& header) override {
        _current = header.type;
        // A container that follows a finished response fails the answer too. Failure sticks:
        // nothing clears `_failed`, so a well-formed response later on cannot rescue it.
        if (header.transactionId != _transactionId || _responseCode) return _fail();
        if (header.type == ContainerType::DATA) {
            if (_dataSeen || header.code != _code) return _fail();
            _dataSeen = true;
            _announced = header.payloadSize();
            // The cap limits the memory taken on the header's word, not the size accepted: an
            // announced 100 MiB reserves 64 MiB and grows from there. Without an announced size,
            // the length checks in `write` and `end` are skipped.
            if (!_writer && _announced) _data.reserve(static_cast<size_t>(std::min(*_announced, MaxReservation)));
        } else if (header.type == ContainerType::RESPONSE) {
            // The code is only parked here; `end` makes it the answer. A response broken off
            // before its end mark therefore counts as no answer.
            _pendingResponse = header.code;
            _responsePayload = 0;
        } else {
            _fail();
        }
    }

    void write(std::span<const uint8_t> payload) override {
        if (_abandonable && !_connected)
            _fail(); // a disconnect abandoned the transfer: nothing more reaches the writer
        if (_failed) return;
        if (_current == ContainerType::DATA) {
            // Tested before anything is passed on, so surplus bytes never reach the writer. With
            // 10 announced and 8 received, a piece of 3 exceeds the 2 left and fails. `_received`
            // stays at or below `_announced`, so the subtraction cannot wrap.
            if (_announced && payload.size() > *_announced - _received) return _fail();
            _received += payload.size();
            if (_writer) {
                _writer->receiveBytes(payload);
            } else {
                _data.insert(_data.end(), payload.begin(), payload.end());
            }
        } else if (_current == ContainerType::RESPONSE) {
            _responsePayload += payload.size();
        }
    }

    void end() override {
        if (_failed) return;
        // The data phase came up short; one that runs over has already failed in `write`.
        if (_current == ContainerType::DATA && _announced && _received != *_announced) return _fail();
        if (_current == ContainerType::RESPONSE) {
            // Parameters are 32-bit values, so 8 bytes are two of them and 6 bytes fail. Only
            // their size is checked; the values are not kept.
            if (_responsePayload % 4 != 0 || _responsePayload > 4 * MaxContainerParams) return _fail();
            _responseCode = _pendingResponse;
        }
    }

    bool failed() const { return _failed; }
    std::optional<uint16_t> responseCode() const { return _responseCode; }

private:
    void _fail() { _failed = true; }

    const uint16_t _code;
    const uint32_t _transactionId;
    libkavro::ResponseFileWriter* const _writer;
    std::vector<uint8_t>& _data;
    // The transport's live flag, so a disconnect on another thread shows at the next piece.
    const std::atomic<bool>& _connected;
    const bool _abandonable; // a disconnect ends the transaction
    ContainerType _current = ContainerType::UNDEFINED;
    bool _failed = false;
    bool _dataSeen = false;
    std::optional<uint64_t> _announced;
    uint64_t _received = 0;
    uint16_t _pendingResponse = 0;
    size_t _responsePayload = 0;
    std::optional<uint16_t> _responseCode;
};

} // namespace

SimUSBCameraDelegate::SimUSBCameraDelegate(Options options) : _options(options) {}

// The camera is shared and may live on, so its functions are taken back. They hold the transport
// weakly: one that fires during destruction finds no owner and does nothing.
SimUSBCameraDelegate::~SimUSBCameraDelegate() {
    std::shared_ptr<simcam::Camera> camera;
    {
        std::lock_guard lock(_busMutex);
        camera = std::move(_camera);
    }
    if (camera) {
        camera->setEventFunction(nullptr);
        camera->setUnplugFunction(nullptr);
    }
}

void SimUSBCameraDelegate::attach(std::shared_ptr<simcam::Camera> camera, Description description) {
    detach();
    // Weak on both sides, because the camera keeps these functions: a strong pointer to the
    // transport or to the camera itself would close a cycle and neither would be freed.
    const std::weak_ptr<SimUSBCameraDelegate> weak = weak_from_this();
    const std::weak_ptr<simcam::Camera> weakCamera = camera;
    camera->setEventFunction([weak](const Container& event) {
        if (auto self = weak.lock()) self->_deliverEvent(event);
    });
    camera->setUnplugFunction([weak, weakCamera] {
        auto self = weak.lock();
        auto lost = weakCamera.lock();
        if (self && lost) self->_lose(lost);
    });
    camera->plugIn();
    bool report = false;
    {
        std::lock_guard lock(_busMutex);
        _camera = std::move(camera);
        _description = description;
        report = _browsing;
    }
    if (report) _report(description);
}

void SimUSBCameraDelegate::detach() {
    std::shared_ptr<simcam::Camera> camera;
    {
        std::lock_guard lock(_busMutex);
        camera = _camera;
    }
    if (!camera) return;
    // With the unplug function gone, the direct call to `_lose` reports the removal. It must come
    // before the reset below, since `_lose` ignores a camera that is not the one in `_camera`.
    camera->setEventFunction(nullptr);
    camera->setUnplugFunction(nullptr);
    _lose(camera);
    std::lock_guard lock(_busMutex);
    // The lock was released in between, so another thread may have attached a different camera;
    // that one is left in place.
    if (_camera == camera) {
        _camera.reset();
        _description.reset();
    }
}

void SimUSBCameraDelegate::startBrowsing() {
    std::optional<Description> found;
    {
        std::lock_guard lock(_busMutex);
        _browsing = true;
        // `attach` stays silent while nobody browses, so its camera is reported now. One that
        // unplugged itself remains in `_camera`, hence the `isPlugged` test.
        if (_camera && _camera->isPlugged()) found = _description;
    }
    if (found) _report(*found);
}

// Callbacks already queued still run. A later loss still ends the connection in `_lose`, but is no
// longer announced.
void SimUSBCameraDelegate::stopBrowsing() {
    std::lock_guard lock(_busMutex);
    _browsing = false;
}

void SimUSBCameraDelegate::_report(const Description& description) {
    // Set at once on the calling thread, so `connect` can succeed before `cameraAdded` has run.
    currentCamera.set(description);
    if (!callbacks.cameraAdded) return;
    _callbacks.post([weak = weak_from_this(), description] {
        // `self` keeps the transport alive during the callback. Should it be the last owner, the
        // transport is destroyed on this very thread, which `CallbackThread` handles by detaching.
        auto self = weak.lock();
        if (self && self->callbacks.cameraAdded) self->callbacks.cameraAdded(description);
    });
}

void SimUSBCameraDelegate::_lose(const std::shared_ptr<simcam::Camera>& camera) {
    std::optional<Description> lost;
    {
        std::lock_guard lock(_busMutex);
        // A late unplug from a camera that has since been replaced must not disconnect the present
        // one.
        if (_camera != camera || !_description) return;
        lost = _description;
        // Only the notice depends on browsing; `connected` and `currentCamera` are cleared either
        // way.
        if (!_browsing) lost.reset();
    }
    connected = false;
    currentCamera.set(std::nullopt);
    if (!lost || !callbacks.cameraRemoved) return;
    _callbacks.post([weak = weak_from_this(), uuid = lost->uuid] {
        auto self = weak.lock();
        if (self && self->callbacks.cameraRemoved) self->callbacks.cameraRemoved(uuid);
    });
}

// Events that arrive while no host is connected are dropped, not kept for later.
void SimUSBCameraDelegate::_deliverEvent(const Container& event) {
    if (!connected || !callbacks.ptpEventReceived) return;
    std::vector<uint32_t> params;
    try {
        params = event.params();
    } catch (const DecodeError&) {
        return; // the camera built it; nothing of it could reach a real host either
    }
    // The host's event has exactly three parameters: a single 7 becomes 7, 0, 0, and a fourth or
    // fifth is cut off.
    params.resize(3, 0);
    const libkavro::USBPTPEvent ptpEvent{event.code, event.transactionId, 0, params[0], params[1], params[2]};
    _callbacks.post([weak = weak_from_this(), ptpEvent] {
        auto self = weak.lock();
        if (self && self->callbacks.ptpEventReceived) self->callbacks.ptpEventReceived(ptpEvent);
    });
}

USBPTPResponse SimUSBCameraDelegate::sendRequest(uint32_t opcode, std::vector<uint32_t> params,
                                                 std::vector<uint8_t> payload,
                                                 std::shared_ptr<libkavro::ResponseFileWriter> writer) {
    std::lock_guard request(requestMutex);
    std::shared_ptr<simcam::Camera> camera;
    {
        std::lock_guard lock(_busMutex);
        // The copy keeps the camera alive through the transaction, even if `detach` lets go of it
        // meanwhile.
        camera = _camera;
    }
    if (!connected || !camera) return failure(ResultCode::NO_CONNECTION);
    // A request PTP cannot carry never reaches the camera.
    if (opcode > 0xFFFF || params.size() > MaxContainerParams) return failure(ResultCode::UNKNOWN_ERROR);

    // The check above makes this lossless: 0x11001 would otherwise be cut to 0x1001 and go out as
    // another operation.
    const auto code = static_cast<uint16_t>(opcode);
    const uint32_t transactionId = _nextTransactionId++;
    USBPTPResponse response;
    AnswerReader answer(code, transactionId, writer.get(), response.data, connected, _options.disconnectEndsWaits);
    const auto start = std::chrono::steady_clock::now();
    camera->receive(Container::command(code, transactionId, params).encode(), answer);
    if (!payload.empty()) camera->receive(Container::data(code, transactionId, std::move(payload)).encode(), answer);
    // Read only after the camera has returned, so the timeout interrupts nothing: with the default
    // of 10 s, an answer that takes 12 s holds the caller for 12 s and then counts as TIME_OUT.
    const bool late = std::chrono::steady_clock::now() - start > _options.responseTimeout;

    // The answer came to a host that stopped waiting.
    if (_options.disconnectEndsWaits && !connected) return failure(ResultCode::NO_CONNECTION);
    // Comes after the disconnect test, because an abandoned transfer also marks the reader failed
    // and would show up as UNKNOWN_ERROR.
    if (answer.failed()) return failure(ResultCode::UNKNOWN_ERROR);
    if (!answer.responseCode()) return failure(camera->isPlugged() ? ResultCode::TIME_OUT : ResultCode::NO_CONNECTION);
    if (late) return failure(ResultCode::TIME_OUT);
    response.responseCode = *answer.responseCode();
    response.code = resultCodeOf(response.responseCode);
    return response;
}

Result SimUSBCameraDelegate::connect() {
    std::shared_ptr<simcam::Camera> camera;
    {
        std::lock_guard lock(_busMutex);
        camera = _camera;
    }
    if (!camera || !camera->isPlugged() || !currentCamera.has_value()) return Result(ResultCode::CONNECTION_FAILED);
    // Reads and sets in one step, so of two threads connecting at once only one gets SUCCESS.
    if (connected.exchange(true)) return Result(ResultCode::ALREADY_CONNECTED);
    return Result(ResultCode::SUCCESS);
}

Result SimUSBCameraDelegate::disconnect() {
    // Cleared before the answers are abandoned, so the released request finds it false and reports
    // NO_CONNECTION. `requestMutex` is not taken here: the running request holds it, and this call
    // would wait for the very request it has to end.
    connected = false;
    if (!_options.disconnectEndsWaits) return Result(ResultCode::SUCCESS);
    std::shared_ptr<simcam::Camera> camera;
    {
        std::lock_guard lock(_busMutex);
        camera = _camera;
    }
    // The camera answers in process on the requesting thread: a request waiting for it ends only once it answers.
    if (camera) camera->abandonAnswers();
    return Result(ResultCode::SUCCESS);
}

// Callbacks posted while this waits are not waited for.
void SimUSBCameraDelegate::waitForCallbacks() { _callbacks.drain(); }

} // namespace simcam
