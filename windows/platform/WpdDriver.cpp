/*
 * Turns the commands of Portable Devices clients into transactions on one PTP host device, and the
 * device's events into callbacks. A client opens the session, starts an operation with an execute
 * command, moves its data with read or write commands, and collects the response with the end
 * command; the context string given out by execute ties these steps together. The calls block on
 * one condition variable while the host's callbacks fill in the current transfer under the same
 * mutex and wake them. The driver holds one transfer at a time, shared by its clients, so a waiter
 * checks after waking that the transfer is still its own. Sends to the host and posts to the event
 * thread run with the mutex released.
 */
#include "platform/WpdDriver.h"

#include "foundation/Utf.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace winplatform {

namespace {

constexpr uint16_t OpenSessionCode = 0x1002;
constexpr uint16_t ResponseOK = 0x2001;
constexpr uint16_t ResponseSessionAlreadyOpen = 0x201E;
// PTP reserves session id 0 for "no session", so the id sent must not be zero.
constexpr uint32_t SessionId = 1;
constexpr uint16_t FirstVendorEvent = 0xC000;

const HRESULT DeviceGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
const HRESULT Cancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
const HRESULT SendFailed = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);

// The standard PTP events WPD names; vendor events have a GUID of their own, the rest none.
struct StandardEvent {
    uint16_t code;
    GUID event;
};
constexpr std::array<StandardEvent, 6> StandardEvents{{
    {0x4002, WPD_EVENT_OBJECT_ADDED},
    {0x4003, WPD_EVENT_OBJECT_REMOVED},
    {0x4006, WPD_EVENT_OBJECT_UPDATED},
    {0x4007, WPD_EVENT_OBJECT_UPDATED},
    {0x4009, WPD_EVENT_OBJECT_TRANSFER_REQUESTED},
    {0x400D, WPD_EVENT_DEVICE_CAPABILITIES_UPDATED},
}};

// A vendor code goes into the upper half of Data1: 0xC001 gives 0xC0010000 there, the rest of the
// GUID staying the same. The cast to DWORD comes before the shift because a uint16_t would be
// promoted to int, and 0xC001 shifted by 16 does not fit a signed 32-bit int. A code below 0xC000
// that is not in the table, such as 0x4008, yields nullopt and event() then drops it.
std::optional<GUID> eventOf(uint16_t code) {
    if (code >= FirstVendorEvent) {
        GUID vendor = WPD_EVENT_MTP_VENDOR_EXTENDED;
        vendor.Data1 = static_cast<DWORD>(code) << 16;
        return vendor;
    }
    for (const auto& known : StandardEvents) {
        if (known.code == code) return known.event;
    }
    return std::nullopt;
}

// Device text that cannot be converted must not make the driver's constructor throw, so a
// range_error is answered with `otherwise`. Other exceptions still pass through.
std::u16string utf16Or(const std::string& text, std::u16string otherwise) {
    try {
        return libkavro::toUtf16(text);
    } catch (const std::range_error&) {
        return otherwise;
    }
}

// Null means that the collection could not be created; an empty `values` gives an empty
// collection, not null. Callers rely on that difference to tell a failure from a response or event
// without parameters.
ComPtr<IPortableDevicePropVariantCollection> newCollection(const std::vector<uint32_t>& values) {
    ComPtr<IPortableDevicePropVariantCollection> collection;
    if (FAILED(createPropVariantCollection(IID_IPortableDevicePropVariantCollection,
                                           reinterpret_cast<void**>(collection.put())))) {
        return {};
    }
    for (uint32_t number : values) {
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = number;
        collection->Add(&value);
    }
    return collection;
}

ComPtr<IPortableDeviceValues> newValues() {
    ComPtr<IPortableDeviceValues> values;
    createPortableDeviceValues(IID_IPortableDeviceValues, reinterpret_cast<void**>(values.put()));
    return values;
}

// A null collection counts as an empty one, which lets _execute pass on whatever it got for an
// operation without parameters. Elements that are not VT_UI4 are skipped.
std::vector<uint32_t> collectionValues(IPortableDevicePropVariantCollection* collection) {
    std::vector<uint32_t> values;
    DWORD count = 0;
    if (collection == nullptr || FAILED(collection->GetCount(&count))) return values;
    for (DWORD index = 0; index < count; ++index) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(collection->GetAt(index, &value)) && value.vt == VT_UI4) values.push_back(value.ulVal);
        PropVariantClear(&value);
    }
    return values;
}

// What a test's record holds of a command.
WpdCommandRecord commandRecord(IPortableDeviceValues& parameters, ULONG number) {
    WpdCommandRecord record;
    record.command = number;
    ULONG code = 0;
    if (SUCCEEDED(parameters.GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, &code))) {
        record.operationCode = static_cast<WORD>(code);
    }
    ComPtr<IPortableDevicePropVariantCollection> params;
    if (SUCCEEDED(parameters.GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS,
                                                                          params.put()))) {
        record.params = collectionValues(params.get());
    }
    parameters.GetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &record.size);
    // A byte count found here replaces the total data size read above, so a read or write command
    // is recorded with the size of its own chunk.
    for (const auto& sized :
         {WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE}) {
        ULONG count = 0;
        if (SUCCEEDED(parameters.GetUnsignedIntegerValue(sized, &count))) record.size = count;
    }
    return record;
}

} // namespace

// ---- WpdDriver

WpdDriver::WpdDriver(std::shared_ptr<PtpHostDevice> host)
    : _host(std::move(host)),
      _id(utf16Or(_host->description().devicePath, u"")),
      _friendlyName(utf16Or(_host->description().productName, u"")) {}

// Turns false once lost() has run; WpdBus::drivers() leaves such a driver out of its list.
bool WpdDriver::present() const {
    std::lock_guard lock(_mutex);
    return !_lost;
}

// Waits with `lock` held on entry and on return, but released while asleep, so pointers into
// _transfer taken before the call may be stale after it. `ready` is tested first: an answer that
// arrived before the device was lost or the client cancelled still counts. A cancel is seen as a
// change of the client's counter against the caller's snapshot: with a snapshot of 3, a counter of
// 4 ends the wait with Cancelled.
template <typename Ready>
HRESULT WpdDriver::_wait(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels, Ready ready) {
    while (true) {
        if (ready()) return S_OK;
        if (_lost) return DeviceGone;
        if (client.cancels.load() != cancels) return Cancelled;
        _changed.wait(lock);
    }
}

// The session belongs to the driver, not to a client: once it is open, later calls return S_OK
// without sending anything. The cancel counter is read before the mutex is taken, so a cancel that
// comes while this call waits for the mutex is noticed too.
HRESULT WpdDriver::open(const WpdClient& client) {
    const uint64_t cancels = client.cancels.load();
    std::unique_lock lock(_mutex);
    if (_lost) return DeviceGone;
    if (_sessionOpen) return S_OK;
    const auto id = _host->open(true);
    if (!id) return DeviceGone;
    // The id must be stored before the command goes out, since answered() compares against it and
    // drops a response it cannot match. The mutex is then released because answered() needs it to
    // deliver that response.
    _sessionOpening = *id;
    _sessionAnswer.reset();
    lock.unlock();
    const uint32_t session = SessionId;
    if (!_host->sendCommand(*id, OpenSessionCode, std::span(&session, 1))) return DeviceGone;
    lock.lock();
    const HRESULT waited = _wait(lock, client, cancels, [this] { return _sessionAnswer.has_value(); });
    _sessionOpening.reset();
    if (FAILED(waited)) {
        // Nobody waits for this transaction any more, so the host is told to give it up.
        _host->abandon(*id);
        return waited;
    }
    const auto head = ptpContainerHead(*_sessionAnswer);
    // A container that is malformed or not a response becomes code 0, which is neither accepted
    // code and so ends in SendFailed. A session the camera reports as already open serves as well
    // as a new one.
    const uint16_t code = head && head->type == PtpContainerHead::Response ? head->code : 0;
    _sessionOpen = code == ResponseOK || code == ResponseSessionAlreadyOpen;
    return _sessionOpen ? S_OK : SendFailed;
}

// The client's counter must be changed before this call. Taking the mutex closes the gap between a
// waiter's check of the counter and its falling asleep: without it the notification could fall
// into that gap and be missed. The caller must not hold _mutex.
void WpdDriver::wake() {
    std::lock_guard lock(_mutex);
    _changed.notify_all();
}

// Failures are reported on two levels. A lost device, a cancel, a failed send or lack of memory is
// the return value itself; a refused command returns S_OK and puts its error into the results as
// WPD_PROPERTY_COMMON_HRESULT. For example, a read with an unknown context returns S_OK with
// E_INVALIDARG in the results, while a read cut short by a cancel returns Cancelled. Parameters
// without category or command id are the exception: they return E_INVALIDARG directly.
HRESULT WpdDriver::command(const WpdClient& client, uint64_t cancelsAtStart, IPortableDeviceValues& parameters,
                           IPortableDeviceValues& results) {
    GUID category;
    ULONG number = 0;
    if (FAILED(parameters.GetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &category)) ||
        FAILED(parameters.GetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, &number))) {
        return E_INVALIDARG;
    }
    // Asking first spares the work of building a record when no test is recording;
    // recordWpdCommand checks again under its own lock.
    if (wpdCommandsRecorded()) recordWpdCommand(commandRecord(parameters, number));

    // Taking a fault uses up one of its times, whatever becomes of the command afterwards.
    const auto fault = takeWpdFault(number);
    if (fault && fault->kind == WpdFault::Kind::SEND_FAILS) return SendFailed;
    if (fault && fault->kind == WpdFault::Kind::BUSY) {
        results.SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, HRESULT_FROM_WIN32(ERROR_BUSY));
        return S_OK;
    }
    // Command ids are unique only within a category, so the category has to be settled before the
    // switch looks at the number.
    if (!(category == WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS)) {
        results.SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, E_NOTIMPL);
        return S_OK;
    }
    // The handlers get this lock and release it while they wait or send, so another client's
    // command can run in between.
    std::unique_lock lock(_mutex);
    if (_lost) return DeviceGone;
    HRESULT outcome = E_NOTIMPL;
    switch (number) {
    case WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ.pid:
        outcome = _execute(lock, client, cancelsAtStart, parameters, results, false);
        break;
    case WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_WRITE.pid:
        outcome = _execute(lock, client, cancelsAtStart, parameters, results, true);
        break;
    case WPD_COMMAND_MTP_EXT_READ_DATA.pid: outcome = _read(lock, client, cancelsAtStart, parameters, results); break;
    case WPD_COMMAND_MTP_EXT_WRITE_DATA.pid:
        outcome =
            _write(lock, parameters, results, fault && fault->kind == WpdFault::Kind::SHORT_WRITE ? fault->shortBy : 0);
        break;
    case WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER.pid:
        outcome = _end(lock, client, cancelsAtStart, parameters, results);
        break;
    default: break;
    }
    // E_NOTIMPL and E_INVALIDARG are the command's own answer and belong in the results; other
    // failures mean that it could not be carried out.
    if (FAILED(outcome) && outcome != E_NOTIMPL && outcome != E_INVALIDARG) return outcome;
    results.SetErrorValue(WPD_PROPERTY_COMMON_HRESULT, outcome);
    if (fault && fault->kind == WpdFault::Kind::NO_HRESULT) results.RemoveValue(WPD_PROPERTY_COMMON_HRESULT);
    return S_OK;
}

// The pointer leads into _transfer, so it holds only while the mutex is held without a break. A
// context from an earlier transfer no longer matches, because each execute makes a new string from
// a counter.
WpdDriver::Transfer* WpdDriver::_transferOf(IPortableDeviceValues& parameters) {
    LPWSTR context = nullptr;
    if (FAILED(parameters.GetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &context))) return nullptr;
    const bool matches = _transfer && _transfer->context == context;
    CoTaskMemFree(context);
    return matches ? &*_transfer : nullptr;
}

// Replaces the current transfer with a new one and sends its command. With data to write it
// returns right after the send, as the data comes with later write commands. With data to read it
// waits until the data phase begins or a response comes, because the total size has to be reported
// now.
HRESULT WpdDriver::_execute(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                            IPortableDeviceValues& parameters, IPortableDeviceValues& results, bool writes) {
    ULONG code = 0;
    if (FAILED(parameters.GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_OPERATION_CODE, &code))) return E_INVALIDARG;
    ComPtr<IPortableDevicePropVariantCollection> collection;
    parameters.GetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, collection.put());
    if (_transfer) _host->abandon(_transfer->transactionId); // one transaction at a time: an unfinished one ends
    _transfer.reset();
    const auto id = _host->open();
    if (!id) return DeviceGone;
    // The transfer is in place before the command is sent, so that callbacks arriving during the
    // send find their transaction id.
    _transfer = Transfer{};
    Transfer& transfer = *_transfer;
    transfer.context = u"transfer-" + libkavro::toUtf16(std::to_string(_nextContext++));
    transfer.transactionId = *id;
    transfer.code = static_cast<uint16_t>(code);
    transfer.params = collectionValues(collection.get());
    // Copies, because _transfer may be replaced by another execute while the mutex is released for
    // the send.
    const uint16_t operation = transfer.code;
    const auto params = transfer.params;
    lock.unlock();
    const bool sent = _host->sendCommand(*id, operation, params);
    lock.lock();
    if (!sent) return DeviceGone;
    if (!writes) {
        const HRESULT waited = _wait(lock, client, cancels, [&] {
            // A different transaction id means that another execute took over during the wait;
            // that ends this wait too, and the caller gets Cancelled.
            return !_transfer || _transfer->transactionId != *id || _transfer->dataBegan || _transfer->response;
        });
        if (FAILED(waited)) return waited;
        if (!_transfer || _transfer->transactionId != *id) return Cancelled;
        // A data phase of announced length 4096 reports 4096, one of unknown length UINT64_MAX,
        // and a response without a data phase 0.
        results.SetUnsignedLargeIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                                             _transfer->dataBegan ? _transfer->announced.value_or(UINT64_MAX) : 0);
    }
    results.SetStringValue(WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, _transfer->context.c_str());
    return S_OK;
}

// Hands out the data of the whole data phase at once: it waits for dataEnded, not for the first
// `wanted` bytes. A response without a data phase ends the wait as well, with no data to hand out.
HRESULT WpdDriver::_read(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                         IPortableDeviceValues& parameters, IPortableDeviceValues& results) {
    Transfer* transfer = _transferOf(parameters);
    ULONG wanted = 0;
    BYTE* buffer = nullptr;
    DWORD bufferSize = 0;
    if (!transfer ||
        FAILED(parameters.GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, &wanted)) ||
        FAILED(parameters.GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &buffer, &bufferSize))) {
        return E_INVALIDARG;
    }
    CoTaskMemFree(buffer); // only its size says where the data may go
    if (wanted > bufferSize) return E_INVALIDARG;
    const uint32_t id = transfer->transactionId;
    const HRESULT waited = _wait(lock, client, cancels, [&] {
        return !_transfer || _transfer->transactionId != id || _transfer->dataEnded ||
               (_transfer->response && !_transfer->dataBegan);
    });
    if (FAILED(waited)) return waited;
    if (!_transfer || _transfer->transactionId != id) return Cancelled;
    // The data is moved out, so it can be read once. dataEnded stays set, so a further read of the
    // same transfer does not wait and finds no data.
    PtpDataPool::Buffer data = std::move(_transfer->data);
    _transfer->data = {};
    // The minimum is taken in 64 bits and is at most `wanted`, so the cast loses nothing: 1000
    // bytes held and 512 wanted give 512.
    const auto count = static_cast<ULONG>(std::min<uint64_t>(data.size(), wanted));
    BYTE* handed = nullptr;
    if (data.size() > wanted) { // more than asked for: the rest is dropped, and the buffer with it
        auto bytes = std::move(data).release();
        bytes.resize(wanted);
        handed = adoptIntoTaskMemory(std::move(bytes));
    } else {
        handed = adoptIntoTaskMemory(std::move(data)); // the warm buffer itself, as the caller's task memory
    }
    if (handed == nullptr) return E_OUTOFMEMORY;
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_VECTOR | VT_UI1;
    value.caub = {count, handed};
    results.SetValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &value); // the results hold the block now, no copy
    PropVariantClear(&value);
    results.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, count);
    return S_OK;
}

HRESULT WpdDriver::_write(std::unique_lock<std::mutex>& lock, IPortableDeviceValues& parameters,
                          IPortableDeviceValues& results, DWORD shortBy) {
    Transfer* transfer = _transferOf(parameters);
    ULONG count = 0;
    BYTE* bytes = nullptr;
    DWORD size = 0;
    if (!transfer ||
        FAILED(parameters.GetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE, &count)) ||
        FAILED(parameters.GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &bytes, &size))) {
        return E_INVALIDARG;
    }
    // Both limits are clamped so that the unsigned subtraction cannot wrap: count 1000, size 800
    // and shortBy 100 send 700 bytes, and a shortBy of 2000 sends none. The reduced number is also
    // what the results report as written.
    const DWORD sending = std::min<DWORD>(count, size) - std::min<DWORD>(shortBy, std::min<DWORD>(count, size));
    const std::vector<uint8_t> written(bytes, bytes + sending);
    CoTaskMemFree(bytes);
    // Taken before the unlock, after which `transfer` may no longer point to this transfer.
    const uint32_t id = transfer->transactionId;
    const uint16_t code = transfer->code;
    lock.unlock();
    const bool sent = _host->sendData(id, code, written);
    lock.lock();
    if (!sent) return DeviceGone;
    results.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN, sending);
    return S_OK;
}

// Waits for the response and puts its code and parameters into the results. The transfer is left
// in place; the next execute replaces it.
HRESULT WpdDriver::_end(std::unique_lock<std::mutex>& lock, const WpdClient& client, uint64_t cancels,
                        IPortableDeviceValues& parameters, IPortableDeviceValues& results) {
    Transfer* transfer = _transferOf(parameters);
    if (!transfer) return E_INVALIDARG;
    const uint32_t id = transfer->transactionId; // asked again, it answers the same response
    const HRESULT waited = _wait(lock, client, cancels, [&] {
        return !_transfer || _transfer->transactionId != id || _transfer->response.has_value();
    });
    if (FAILED(waited)) return waited;
    if (!_transfer || _transfer->transactionId != id) return Cancelled;
    // The reference stays valid because the mutex is held from here to the return.
    const auto& response = *_transfer->response;
    const auto head = ptpContainerHead(response);
    // Code 0 stands for a container that is not a well-formed response.
    results.SetUnsignedIntegerValue(WPD_PROPERTY_MTP_EXT_RESPONSE_CODE,
                                    head && head->type == PtpContainerHead::Response ? head->code : 0);
    const auto collection = newCollection(ptpContainerParams(response));
    if (!collection) return E_OUTOFMEMORY;
    results.SetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, collection.get());
    return S_OK;
}

// The counter makes each cookie unique, so the same callback can be registered more than once.
// `client` serves here as a mere identity for unadviseAll and is not dereferenced.
std::u16string WpdDriver::advise(IPortableDeviceEventCallback* callback, const void* client) {
    std::lock_guard lock(_mutex);
    std::u16string cookie = u"registration-" + libkavro::toUtf16(std::to_string(_nextCookie++));
    _registrations[cookie] = Registration{ComPtr<IPortableDeviceEventCallback>::share(callback), client};
    return cookie;
}

// Events already posted can still reach the callback after this returns, since the event queue
// holds a reference of its own.
bool WpdDriver::unadvise(std::u16string_view cookie) {
    // Declared before the lock so that it is destroyed after the unlock: releasing the last
    // reference may run the callback's own cleanup, which would deadlock if it came back into this
    // driver.
    Registration gone;
    std::lock_guard lock(_mutex);
    const auto found = _registrations.find(std::u16string(cookie));
    if (found == _registrations.end()) return false;
    gone = std::move(found->second);
    _registrations.erase(found);
    return true;
}

void WpdDriver::unadviseAll(const void* client) {
    // Outlives the lock for the same reason as in unadvise.
    std::vector<Registration> gone;
    std::lock_guard lock(_mutex);
    for (auto it = _registrations.begin(); it != _registrations.end();) {
        if (it->second.client == client) {
            gone.push_back(std::move(it->second));
            it = _registrations.erase(it);
        } else {
            ++it;
        }
    }
}

// Callbacks for a transaction that has been replaced are recognised by their id and ignored, here
// and in dataEnded and answered.
void WpdDriver::dataBegan(uint32_t transactionId, std::optional<uint64_t> announced) {
    std::lock_guard lock(_mutex);
    if (!_transfer || _transfer->transactionId != transactionId) return;
    _transfer->dataBegan = true;
    _transfer->announced = announced;
    _changed.notify_all();
}

void WpdDriver::dataEnded(uint32_t transactionId, PtpDataPool::Buffer data) {
    std::lock_guard lock(_mutex);
    if (!_transfer || _transfer->transactionId != transactionId) return;
    _transfer->dataEnded = true;
    _transfer->data = std::move(data);
    _changed.notify_all();
}

// While a session is being opened, its id is tried first; an empty _sessionOpening equals no id. A
// response that belongs to neither changes nothing, so it wakes nobody.
void WpdDriver::answered(uint32_t transactionId, std::vector<uint8_t> response) {
    std::lock_guard lock(_mutex);
    if (_sessionOpening == transactionId) {
        _sessionAnswer = std::move(response);
    } else if (_transfer && _transfer->transactionId == transactionId) {
        _transfer->response = std::move(response);
    } else {
        return;
    }
    _changed.notify_all();
}

void WpdDriver::event(std::vector<uint8_t> container) {
    const auto head = ptpContainerHead(container);
    if (!head || head->type != PtpContainerHead::Event) return;
    if (const auto event = eventOf(head->code)) _deliver(*event, ptpContainerParams(container));
}

// Waiters wake and return DeviceGone, unless what they wait for has already arrived.
void WpdDriver::lost() {
    {
        // The inner scope is needed: _deliver takes the same mutex, which is not recursive.
        std::lock_guard lock(_mutex);
        _lost = true;
        _sessionOpen = false;
        _changed.notify_all();
    }
    _deliver(WPD_EVENT_DEVICE_REMOVED, {});
}

// The callbacks are copied under the mutex and posted after it is released, so a registration made
// or removed meanwhile does not affect this event. All of them receive the same values object.
void WpdDriver::_deliver(const GUID& event, const std::vector<uint32_t>& params) {
    std::vector<ComPtr<IPortableDeviceEventCallback>> callbacks;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [cookie, registration] : _registrations) callbacks.push_back(registration.callback);
    }
    if (callbacks.empty()) return;
    auto values = newValues();
    const auto collection = newCollection(params);
    if (!values || !collection) return;
    values->SetGuidValue(WPD_EVENT_PARAMETER_EVENT_ID, event);
    values->SetStringValue(WPD_EVENT_PARAMETER_PNP_DEVICE_ID, _id.c_str());
    values->SetIPortableDevicePropVariantCollectionValue(WPD_PROPERTY_MTP_EXT_EVENT_PARAMS, collection.get());
    // Losing the removal would leave a client believing that the device is still there, so a full
    // queue must not drop it.
    const bool droppable = !(event == WPD_EVENT_DEVICE_REMOVED);
    for (auto& callback : callbacks) postWpdEvent(std::move(callback), values, droppable);
}

} // namespace winplatform
