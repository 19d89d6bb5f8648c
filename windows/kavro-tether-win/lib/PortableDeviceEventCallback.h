#pragma once

#include "platform/PortableDeviceApi.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <atomic>
#include <functional>
#include <shared_mutex>

// The WPD event sink of the Windows transport: turns the two device events the program acts on into the library's
// PTP events. WPD_EVENT_OBJECT_TRANSFER_REQUESTED becomes RequestObjectTransfer (0x4009); the MTP vendor event 0xC00A
// (a GUID whose Data1 is 0xC00A0000) becomes DevicePropChanged (0x4006) with its first parameter as parameter 1 and
// the flag 1 when it had one; every other event is ignored.
//
// Guarantees: a reference-counted COM object, deleted by its last Release. `OnEvent` runs on the thread WPD chooses
// and calls the handler there; `setHandler` waits for a handler call under way, so after it returns the old handler
// is never called again. It must not be called from inside the handler.
class PortableDeviceEventCallback final : public IPortableDeviceEventCallback {
public:
    using Handler = std::function<void(libkavro::USBPTPEvent)>;

    // With one reference, the caller's.
    PortableDeviceEventCallback() = default;
    PortableDeviceEventCallback(const PortableDeviceEventCallback&) = delete;
    PortableDeviceEventCallback& operator=(const PortableDeviceEventCallback&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnEvent(IPortableDeviceValues* eventParameters) override;

    void setHandler(Handler handler);

private:
    ~PortableDeviceEventCallback() = default;

    std::shared_mutex _handlerMutex; // guards `_handler`; held shared while it runs, a leaf otherwise
    Handler _handler;
    std::atomic<ULONG> _references{1};
};
