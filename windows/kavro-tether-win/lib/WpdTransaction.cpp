// One PTP transaction as WPD's MTP vendor-extension commands, the whole transaction tried again by the retry rule.
#include "WpdCommon.h"
#include "WpdDevice.h"

#include "LibkavroGlue.h"

using libkavro::ResultCode;
using libkavro::USBPTPResponse;
using wpd::create;
using wpd::failure;
using wpd::Held;
using wpd::hex;
using wpd::setCommand;
using wpd::TaskBlock;

namespace {

// The first size refused, not the largest one read: `_dataIn` tests with >=, so 2,147,483,647
// bytes still pass.
constexpr uint64_t LargestRead = uint64_t{1} << 31;

} // namespace

// One attempt of a transaction: the commands' shared values object, what the camera answered, and the data phase in,
// held until the attempt is known to count.
struct WpdDevice::Attempt {
    explicit Attempt(IPortableDeviceValues& commandValues) : values(commandValues) {}

    // Owned by `executeCommand` and shared by its attempts, so each phase clears it before it sets
    // its own keys.
    IPortableDeviceValues& values;
    Held<IPortableDeviceValues> results;
    // Given by the driver in answer to the execute command; the read, write and end commands
    // repeat it to say which transfer they belong to.
    std::u16string context;
    ULONGLONG announced = 0;
    TaskBlock data;
    USBPTPResponse response = failure();
    bool answered = false; // the end command gave the camera's response
    bool again = false;    // the driver or the camera asked for the transaction again
};

// Runs attempts until one does not ask for another, then hands out what the last one left.
// Parameters, payload and `values` serve all attempts; what an attempt learns lives in its own
// `Attempt`.
USBPTPResponse WpdDevice::executeCommand(uint32_t operationCode, const std::vector<uint32_t>& params,
                                         const std::vector<uint8_t>& dataToSend,
                                         const std::shared_ptr<libkavro::ResponseFileWriter>& writer) {
    if (!fitsDataPhaseOut(dataToSend.size())) {
        logger->error("refusing to send {} bytes: a data phase out is less than 4 GiB", dataToSend.size());
        return failure();
    }
    Held<IPortableDeviceValues> values;
    // Only an early test that a device is there: the reference ends with this expression, and
    // `_send` takes a new one for its command.
    if (!Held<IPortableDevice>(_openedDevice()) ||
        FAILED(create(CLSID_PortableDeviceValues, IID_IPortableDeviceValues, values))) {
        return failure();
    }
    std::unique_ptr<Attempt> last;
    const auto ending = _attempts.run(
        _timing, UsbAttempts::Pause::AFTER_EVERY_AGAIN, [this] { return _connected.load(); },
        [&](uint64_t) {
            last.reset(); // an attempt that asked again leaves nothing behind, its data phase included
            last = std::make_unique<Attempt>(*values.get());
            _runAttempt(operationCode, params, dataToSend, *last);
            // An attempt that failed without `again` is DONE as well: only a busy driver or a
            // retried answer leads to a repeat.
            return last->again ? UsbAttempts::Verdict::AGAIN : UsbAttempts::Verdict::DONE;
        },
        [&](int attempt) { logger->info("retrying command (attempt {} of {})", attempt, _timing.attempts); },
        [&](std::chrono::milliseconds pause) {
            std::unique_lock lock(_pauseMutex);
            // `abort` clears `_connected` and wakes this wait, so a pause does not hold up a
            // disconnect.
            _pauseWake.wait_for(lock, pause, [this] { return !_connected; });
        });
    // Only logged. If the last attempt ended with a retried answer from the camera, `answered` is
    // set and that answer is returned below; if it ended with a busy driver and no answer, the
    // caller gets the failure value.
    if (ending == UsbAttempts::Ending::EXHAUSTED) logger->error("command failed");
    // Without the camera's answer (the device went, a command failed, the driver stayed busy) the failure value.
    if (ending == UsbAttempts::Ending::ABSENT || !last || !last->answered) return failure();
    USBPTPResponse response = std::move(last->response);
    // The data is passed on whatever response code came with it. With a writer, `response.data`
    // stays empty.
    if (last->data) {
        const auto bytes = last->data.bytes();
        if (writer) {
            writer->receiveBytes(bytes);
        } else {
            response.data.assign(bytes.begin(), bytes.end());
        }
    }
    // The camera's answer is no failure of the transport: the caller judges it (a catch-up's last look is answered
    // InvalidObjectHandle, that no object waits, on every capture).
    if (response.code == ResultCode::UNKNOWN_ERROR) {
        logger->info("operation {:#06x} answered {:#06x}", operationCode, response.responseCode);
    }
    logger->info("operation completed");
    return response;
}

// The outcome is left in `attempt`. The payload alone picks the direction: with nothing to send,
// `_dataIn` runs even for an operation that returns no data.
void WpdDevice::_runAttempt(uint32_t operationCode, const std::vector<uint32_t>& params,
                            const std::vector<uint8_t>& dataToSend, Attempt& attempt) {
    if (!_execute(operationCode, params, dataToSend, attempt)) return;
    const bool transferred = dataToSend.empty() ? _dataIn(attempt) : _dataOut(dataToSend, attempt);
    if (transferred) _end(attempt);
}

// Returns how the sending went, not how the command fared: a busy driver gives S_OK with `again`
// set, so the phases look at `again` before they judge the result. Once disconnected it gives
// E_ABORT without `again`, which ends the transaction.
HRESULT WpdDevice::_send(Attempt& attempt) {
    Held<IPortableDevice> device(_openedDevice());
    if (!_connected || !device) return E_ABORT;
    bool cancelled = false;
    const HRESULT sent = _bounded(*device.get(), cancelled, [&](IPortableDevice& bounded) {
        return bounded.SendCommand(0, &attempt.values, attempt.results.put());
    });
    if (cancelled && FAILED(sent)) {
        logger->error("command not answered within {} ms: cancelled", _timing.attemptWait.count());
    }
    if (sent != S_OK) return sent;
    HRESULT commandResult = S_OK;
    // Not judged here: `_execute`, `_dataIn` and `_dataOut` read this value themselves and fail
    // when it is missing.
    if (FAILED(attempt.results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) return S_OK;
    ULONG responseCode = 0;
    if (SUCCEEDED(attempt.results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode)) &&
        isRetriedResponse(static_cast<uint16_t>(responseCode))) {
        // Kept as a full answer although the attempt is to be repeated, in case it is the last one
        // allowed. Its response parameters are not read.
        attempt.response.responseCode = static_cast<uint16_t>(responseCode);
        attempt.response.code = usbStatusOf(attempt.response.responseCode);
        attempt.answered = true;
        attempt.again = true;
    }
    // Sets no answer, so a driver that is still busy on the last attempt ends in the failure
    // value.
    if (commandResult == HRESULT_FROM_WIN32(ERROR_BUSY)) attempt.again = true;
    return S_OK;
}

bool WpdDevice::_execute(uint32_t operationCode, const std::vector<uint32_t>& params,
                         const std::vector<uint8_t>& dataToSend, Attempt& attempt) {
    IPortableDeviceValues& values = attempt.values;
    values.Clear();
    const bool writes = !dataToSend.empty();
    const PROPERTYKEY& execute = writes ? WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_WRITE
                                        : WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ;
    if (FAILED(values.SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, execute.fmtid))) return false;
    if (FAILED(values.SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, execute.pid)) ||
        FAILED(values.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, operationCode))) {
        logger->error("failed to configure command");
        return false;
    }
    Held<IPortableDevicePropVariantCollection> parameters;
    if (FAILED(
            create(CLSID_PortableDevicePropVariantCollection, IID_IPortableDevicePropVariantCollection, parameters))) {
        logger->error("failed to create prop variant collection");
        return false;
    }
    for (uint32_t param : params) {
        // A VT_UI4 value holds its number in place and owns no memory, so it needs no
        // `PropVariantClear`.
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = param;
        if (FAILED(parameters->Add(&value))) logger->error("failed to add mtp param");
    }
    if (FAILED(values.SetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS,
                                                                   parameters.get()))) {
        logger->error("failed to configure command");
        return false;
    }
    if (writes &&
        FAILED(values.SetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, dataToSend.size()))) {
        logger->error("failed to configure command");
        return false;
    }
    const HRESULT sent = _send(attempt);
    // Tested before `sent` and without an error log, since another attempt is the normal course
    // here.
    if (attempt.again) return false;
    if (FAILED(sent)) {
        logger->error("failed to SendCommand");
        return false;
    }
    // `sent` only says that the command was delivered; how the driver carried it out is in the
    // results.
    HRESULT commandResult = S_OK;
    if (FAILED(attempt.results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
        logger->error("failed to get command result");
        return false;
    }
    if (FAILED(commandResult)) {
        logger->error("failed to initiate command: {0:#x}", hex(commandResult));
        return false;
    }
    LPWSTR context = nullptr;
    if (FAILED(attempt.results->GetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context))) return false;
    attempt.context = context;
    CoTaskMemFree(context);
    // When writing, the size is known already and `announced` stays 0. When reading, a missing
    // size fails the attempt, as `_dataIn` could not size its buffer.
    return writes || SUCCEEDED(attempt.results->GetUnsignedLargeIntegerValue(
                         WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &attempt.announced));
}

bool WpdDevice::_dataIn(Attempt& attempt) {
    // Tested before the cast, so the narrowing to 32 bits below loses nothing.
    if (attempt.announced >= LargestRead) return false;
    const auto size = static_cast<DWORD>(attempt.announced);
    IPortableDeviceValues& values = attempt.values;
    // The buffer the data may go to, handed over as it is: never written, so it costs address space only.
    PROPVARIANT buffer;
    PropVariantInit(&buffer);
    buffer.vt = VT_VECTOR | VT_UI1;
    // For a size of 0 `CoTaskMemAlloc` still returns a valid pointer, so the null test below
    // catches only a failed allocation, and a read of 0 bytes is sent like a longer one.
    buffer.caub = {size, static_cast<BYTE*>(CoTaskMemAlloc(size))};
    values.Clear();
    const bool configured =
        buffer.caub.pElems != nullptr && SUCCEEDED(setCommand(values, WPD_COMMAND_MTP_EXT_READ_DATA)) &&
        SUCCEEDED(values.SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, attempt.context.c_str())) &&
        SUCCEEDED(values.SetValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &buffer)) &&
        SUCCEEDED(values.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, size));
    // The outcome is held in `configured` first, so that the buffer is freed whether or not the
    // set-up worked.
    PropVariantClear(&buffer);
    if (!configured) return false;
    const HRESULT sent = _send(attempt);
    HRESULT commandResult = S_OK;
    if (attempt.again || FAILED(sent) ||
        FAILED(attempt.results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult)) || FAILED(commandResult)) {
        return false;
    }
    BYTE* data = nullptr;
    DWORD received = 0;
    if (FAILED(attempt.results->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &data, &received))) return false;
    // `attempt.data` now owns the block. A null block counts as 0 bytes, which matches an
    // announced size of 0 and is short for any other.
    attempt.data = TaskBlock(data, data != nullptr ? received : 0);
    // A data phase that broke off is no data: a cut image must not pass for a whole one, whatever the answer.
    if (attempt.data.size() != size) {
        logger->error("data phase ended after {} of {} bytes", attempt.data.size(), size);
        // The move assignment swaps, so the block passes to the temporary and is freed at the end
        // of this statement.
        attempt.data = {};
        return false;
    }
    return true;
}

bool WpdDevice::_dataOut(const std::vector<uint8_t>& dataToSend, Attempt& attempt) {
    IPortableDeviceValues& values = attempt.values;
    values.Clear();
    // The cast loses nothing: `executeCommand` has refused payloads above 4,294,967,295 bytes.
    const auto size = static_cast<DWORD>(dataToSend.size());
    if (FAILED(setCommand(values, WPD_COMMAND_MTP_EXT_WRITE_DATA)) ||
        FAILED(values.SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, attempt.context.c_str())) ||
        FAILED(values.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE, size))) {
        return false;
    }
    if (FAILED(values.SetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, const_cast<BYTE*>(dataToSend.data()), size))) {
        logger->error("failed to set number of bytes");
        return false;
    }
    const HRESULT sent = _send(attempt);
    if (attempt.again) return false;
    if (FAILED(sent)) {
        logger->error("failed to send data");
        return false;
    }
    HRESULT commandResult = S_OK;
    if (FAILED(attempt.results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
        logger->error("failed to get error value");
        return false;
    }
    if (FAILED(commandResult)) {
        logger->error("failed to send {} bytes of data, hr = {:#x}", size, hex(commandResult));
        return false;
    }
    ULONG written = 0;
    if (FAILED(attempt.results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN, &written))) {
        logger->error("failed to get bytes written");
    } else if (written != size) {
        // A differing count only gives a warning: the command itself reported success, and the
        // camera's answer to the end command decides.
        logger->warn("driver tells us we sent {} but actually we sent {} :shrug:", written, size);
    }
    return true;
}

// Fetches the camera's response. There is no return value: `answered`, set on the last line, marks
// success, so an earlier return without a retried answer makes `executeCommand` give the failure
// value.
void WpdDevice::_end(Attempt& attempt) {
    IPortableDeviceValues& values = attempt.values;
    values.Clear();
    if (FAILED(setCommand(values, WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER)) ||
        FAILED(values.SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, attempt.context.c_str()))) {
        logger->error("failed to configure command");
        return;
    }
    attempt.results.reset();
    const HRESULT sent = _send(attempt);
    // The whole transaction runs again, so data already read in this attempt is dropped with it,
    // unless this was the last attempt allowed.
    if (attempt.again) return;
    if (FAILED(sent)) {
        logger->error("failed to send command");
        return;
    }
    ULONG responseCode = 0;
    if (FAILED(attempt.results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode))) {
        logger->error("failed to get PTP response code");
        return;
    }
    logger->info("PTP Response code: {0:#x}", responseCode);
    Held<IPortableDevicePropVariantCollection> responseParams;
    if (FAILED(attempt.results->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS,
                                                                             responseParams.put()))) {
        logger->error("failed to get response params");
        return;
    }
    DWORD count = 0;
    if (FAILED(responseParams->GetCount(&count))) {
        logger->error("failed to response params count");
        return;
    }
    for (DWORD index = 0; index < count; ++index) {
        PROPVARIANT value;
        PropVariantInit(&value);
        // Values of another type are left out and the ones after them move up: 7, a string and 9
        // give {7, 9}.
        if (SUCCEEDED(responseParams->GetAt(index, &value)) && value.vt == VT_UI4) {
            attempt.response.params.push_back(value.ulVal);
        }
        PropVariantClear(&value);
    }
    attempt.response.responseCode = static_cast<uint16_t>(responseCode);
    attempt.response.code = usbStatusOf(attempt.response.responseCode);
    attempt.answered = true;
}
