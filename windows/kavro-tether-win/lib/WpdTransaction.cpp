// One PTP transaction as WPD's MTP vendor-extension commands, each sent with the retry rule.
#include "WpdCommon.h"
#include "WpdDevice.h"

#include "LibkavroGlue.h"

#include <cstdlib>

using libkavro::ResultCode;
using libkavro::USBPTPResponse;
using wpd::create;
using wpd::failure;
using wpd::Held;
using wpd::hex;
using wpd::setCommand;

namespace {

constexpr uint64_t LargestRead = uint64_t{1} << 31;

} // namespace

HRESULT WpdDevice::sendCommandWithRetry(IPortableDeviceValues* command, IPortableDeviceValues** results) {
    HRESULT outcome = E_ABORT;
    const auto ending = _attempts.run(
        _timing, UsbAttempts::Pause::AFTER_EVERY_AGAIN,
        [&] {
            if (_connected) return true;
            outcome = E_ABORT;
            return false;
        },
        [&](uint64_t) {
            Held<IPortableDevice> device(_openedDevice());
            if (!device) {
                outcome = E_ABORT;
                return UsbAttempts::Verdict::DONE;
            }
            if (*results) {
                (*results)->Release();
                *results = nullptr;
            }
            outcome = device->SendCommand(0, command, results);
            if (outcome != S_OK) return UsbAttempts::Verdict::DONE;
            HRESULT commandResult = S_OK;
            if (FAILED((*results)->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
                return UsbAttempts::Verdict::DONE;
            }
            ULONG responseCode = 0;
            const bool retried =
                SUCCEEDED((*results)->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode)) &&
                isRetriedResponse(static_cast<uint16_t>(responseCode));
            return commandResult == HRESULT_FROM_WIN32(ERROR_BUSY) || retried ? UsbAttempts::Verdict::AGAIN
                                                                              : UsbAttempts::Verdict::DONE;
        },
        [&](int attempt) { logger->info("retrying command (attempt {} of {})", attempt, _timing.attempts); },
        [&](std::chrono::milliseconds pause) {
            std::unique_lock lock(_pauseMutex);
            _pauseWake.wait_for(lock, pause, [this] { return !_connected; });
        });
    if (ending == UsbAttempts::Ending::EXHAUSTED) {
        logger->error("command failed");
        return E_FAIL;
    }
    return outcome;
}

USBPTPResponse WpdDevice::executeCommand(uint32_t operationCode, const std::vector<uint32_t>& params,
                                         const std::vector<uint8_t>& dataToSend,
                                         const std::shared_ptr<libkavro::ResponseFileWriter>& writer) {
    USBPTPResponse response = failure();
    if (!fitsDataPhaseOut(dataToSend.size())) {
        logger->error("refusing to send {} bytes: a data phase out is less than 4 GiB", dataToSend.size());
        return failure();
    }
    Held<IPortableDevice> device(_openedDevice());
    Held<IPortableDeviceValues> values;
    if (!device || FAILED(create(CLSID_PortableDeviceValues, IID_IPortableDeviceValues, values))) return failure();
    Held<IPortableDeviceValues> results;

    // Execute.
    const bool writes = !dataToSend.empty();
    const PROPERTYKEY& execute = writes ? WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_WRITE
                                        : WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ;
    if (FAILED(values->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, execute.fmtid))) return failure();
    if (FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, execute.pid)) ||
        FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, operationCode))) {
        logger->error("failed to configure command");
        return failure();
    }
    Held<IPortableDevicePropVariantCollection> parameters;
    if (FAILED(
            create(CLSID_PortableDevicePropVariantCollection, IID_IPortableDevicePropVariantCollection, parameters))) {
        logger->error("failed to create prop variant collection");
        return failure();
    }
    for (uint32_t param : params) {
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = param;
        if (FAILED(parameters->Add(&value))) logger->error("failed to add mtp param");
    }
    if (FAILED(values->SetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS,
                                                                    parameters.get()))) {
        logger->error("failed to configure command");
        return failure();
    }
    if (writes && FAILED(values->SetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                                              dataToSend.size()))) {
        logger->error("failed to configure command");
        return failure();
    }
    if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
        logger->error("failed to SendCommand");
        return failure();
    }
    HRESULT commandResult = S_OK;
    if (FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
        logger->error("failed to get command result");
        return failure();
    }
    if (FAILED(commandResult)) {
        logger->error("failed to initiate command: {0:#x}", hex(commandResult));
        return failure();
    }
    LPWSTR context = nullptr;
    if (FAILED(results->GetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context))) return failure();
    const std::u16string transferContext(context);
    CoTaskMemFree(context);

    if (!writes) {
        // Data in, whole, with one read.
        ULONGLONG announced = 0;
        if (FAILED(results->GetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &announced)) ||
            announced >= LargestRead) {
            return failure();
        }
        const auto size = static_cast<DWORD>(announced);
        // The buffer the data may go to, handed over as it is: never written, so it costs address space only.
        PROPVARIANT buffer;
        PropVariantInit(&buffer);
        buffer.vt = VT_VECTOR | VT_UI1;
        buffer.caub = {size, static_cast<BYTE*>(CoTaskMemAlloc(size))};
        values->Clear();
        const bool configured =
            buffer.caub.pElems != nullptr && SUCCEEDED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_READ_DATA)) &&
            SUCCEEDED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str())) &&
            SUCCEEDED(values->SetValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &buffer)) &&
            SUCCEEDED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, size));
        PropVariantClear(&buffer);
        if (!configured) return failure();
        if (FAILED(sendCommandWithRetry(values.get(), results.put())) ||
            FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult)) || FAILED(commandResult)) {
            return failure();
        }
        BYTE* data = nullptr;
        DWORD received = 0;
        if (FAILED(results->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &data, &received))) return failure();
        if (data == nullptr) received = 0;
        // A data phase that broke off is no data: a cut image must not pass for a whole one, whatever the answer.
        if (received != size) {
            logger->error("data phase ended after {} of {} bytes", received, size);
            CoTaskMemFree(data);
            return failure();
        }
        const std::span<const uint8_t> bytes(data, received);
        if (writer) {
            writer->receiveBytes(bytes);
        } else {
            response.data.insert(response.data.end(), bytes.begin(), bytes.end());
        }
        CoTaskMemFree(data);
    } else {
        // Data out.
        values->Clear();
        const auto size = static_cast<DWORD>(dataToSend.size());
        if (FAILED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_WRITE_DATA)) ||
            FAILED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str())) ||
            FAILED(values->SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE, size))) {
            return failure();
        }
        if (FAILED(values->SetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, const_cast<BYTE*>(dataToSend.data()),
                                          size))) {
            logger->error("failed to set number of bytes");
            return failure();
        }
        if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
            logger->error("failed to send data");
            return failure();
        }
        if (FAILED(results->GetErrorValue(WPD_PROPERTY_COMMON_HRESULT, &commandResult))) {
            logger->error("failed to get error value");
            return failure();
        }
        if (FAILED(commandResult)) {
            logger->error("failed to send data 0x%08X");
            return failure();
        }
        ULONG written = 0;
        if (FAILED(results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN, &written))) {
            logger->error("failed to get bytes written");
        } else if (written != size) {
            logger->warn("driver tells us we sent %u but actually we sent %u :shrug:");
        }
    }

    // End.
    values->Clear();
    if (FAILED(setCommand(*values.get(), WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER)) ||
        FAILED(values->SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, transferContext.c_str()))) {
        logger->error("failed to configure command");
        return failure();
    }
    results.reset();
    if (FAILED(sendCommandWithRetry(values.get(), results.put()))) {
        logger->error("failed to send command");
        return failure();
    }
    ULONG responseCode = 0;
    if (FAILED(results->GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &responseCode))) {
        logger->error("failed to get PTP response code");
        return failure();
    }
    logger->info("PTP Response code: {0:#x}", responseCode);
    Held<IPortableDevicePropVariantCollection> responseParams;
    if (FAILED(results->GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS,
                                                                     responseParams.put()))) {
        logger->error("failed to get response params");
        return failure();
    }
    DWORD count = 0;
    if (FAILED(responseParams->GetCount(&count))) {
        logger->error("failed to response params count");
        return failure();
    }
    for (DWORD index = 0; index < count; ++index) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(responseParams->GetAt(index, &value)) && value.vt == VT_UI4) {
            response.params.push_back(value.ulVal);
        }
        PropVariantClear(&value);
    }
    response.responseCode = static_cast<uint16_t>(responseCode);
    response.code = usbStatusOf(response.responseCode);
    if (response.code == ResultCode::UNKNOWN_ERROR) {
        logger->error("unknown PTP error: resultCode={0:#x}", responseCode);
    }
    logger->info("operation completed");
    return response;
}
